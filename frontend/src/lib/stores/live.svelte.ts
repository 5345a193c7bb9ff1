// Each project's App Store app and recent reviews, kept for the life of the
// page and fetched again only on Refresh.
import * as commands from '../commands';
import { messageOf } from '../bridge';
import { listOf, numberOf, textOf } from '../answers';
import { asReview } from '../marketing_records';
import type { Review } from '../types';

export interface LiveApp {
  id: number;
  name: string;
  icon: string;
  rating: number;
  ratingCount: number;
  url: string;
}

export interface LiveEntry {
  app: LiveApp | null;
  reviews: Review[];
  loading: boolean;
  error: string | null;
}

const COUNTRY = 'us';

function toApp(value: unknown): LiveApp | null {
  if (!value || typeof value !== 'object') return null;
  const a = value as Record<string, unknown>;
  if (typeof a.id !== 'number') return null;
  return {
    id: a.id,
    name: textOf(a.name),
    icon: textOf(a.icon),
    rating: numberOf(a.rating),
    ratingCount: numberOf(a.ratingCount),
    url: textOf(a.url),
  };
}

export class LiveStore {
  byProject = $state.raw<Record<string, LiveEntry>>({});
  // The latest fetch of each project; an older one's answer is dropped.
  // eslint-disable-next-line svelte/prefer-svelte-reactivity -- bookkeeping, never shown
  #latest = new Map<string, number>();
  #next = 0;

  load(projectId: string, bundleId: string): Promise<void> {
    if (projectId in this.byProject) return Promise.resolve();
    return this.refresh(projectId, bundleId);
  }

  async refresh(projectId: string, bundleId: string): Promise<void> {
    const ticket = ++this.#next;
    this.#latest.set(projectId, ticket);
    this.#set(projectId, { app: null, reviews: [], loading: true, error: null });
    let app: LiveApp | null;
    try {
      app = toApp(await commands.app_lookup_by_bundle(bundleId, COUNTRY));
    } catch (e) {
      if (this.#latest.get(projectId) === ticket)
        this.#set(projectId, { app: null, reviews: [], loading: false, error: messageOf(e) });
      return;
    }
    let reviews: Review[] = [];
    if (app) {
      try {
        reviews = listOf(await commands.app_reviews(app.id, COUNTRY), asReview);
      } catch {
        // No reviews to show.
      }
    }
    if (this.#latest.get(projectId) === ticket) this.#set(projectId, { app, reviews, loading: false, error: null });
  }

  #set(projectId: string, entry: LiveEntry): void {
    this.byProject = { ...this.byProject, [projectId]: entry };
  }
}

export const liveStore = new LiveStore();
