// What is drawn over the screens: the first-run welcome (until the user has
// seen it once), the feedback dialog with its category, and the screenshot
// studio.
import * as storage from '../storage';
import type { FeedbackCategory } from '../types';

export class OverlayStore {
  onboarding = $state(true);
  feedbackOpen = $state(false);
  feedbackCategory = $state<FeedbackCategory>('idea');
  screenshotsOpen = $state(false);

  constructor() {
    this.onboarding = !storage.readOnboarded();
  }

  finishOnboarding(): void {
    storage.writeOnboarded();
    this.onboarding = false;
  }

  openFeedback(category?: FeedbackCategory): void {
    this.feedbackOpen = true;
    if (category) this.feedbackCategory = category;
  }

  closeFeedback(): void {
    this.feedbackOpen = false;
  }

  openScreenshots(): void {
    this.screenshotsOpen = true;
  }

  closeScreenshots(): void {
    this.screenshotsOpen = false;
  }
}

export const overlayStore = new OverlayStore();
