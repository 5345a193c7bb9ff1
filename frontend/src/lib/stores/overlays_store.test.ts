import { beforeEach, describe, expect, it } from 'vitest';
import { OverlayStore } from './overlays.svelte';

beforeEach(() => {
  localStorage.clear();
});

describe('start from local storage', () => {
  it.each([
    { stored: {}, onboarding: true },
    { stored: { 'tallox.onboarded': '1' }, onboarding: false },
    { stored: { 'tallox.onboarded': 'yes' }, onboarding: true },
  ])('$stored', ({ stored, onboarding }) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    const overlays = new OverlayStore();
    expect([overlays.onboarding, overlays.feedbackCategory]).toEqual([onboarding, 'idea']);
  });
});

describe('flags', () => {
  it('finishOnboarding persists', () => {
    const overlays = new OverlayStore();
    overlays.finishOnboarding();
    expect([overlays.onboarding, localStorage.getItem('tallox.onboarded')]).toEqual([false, '1']);
  });

  it('openFeedback keeps the last category unless given one', () => {
    const overlays = new OverlayStore();
    overlays.openFeedback('bug');
    overlays.closeFeedback();
    overlays.openFeedback();
    expect([overlays.feedbackOpen, overlays.feedbackCategory]).toEqual([true, 'bug']);
  });
});
