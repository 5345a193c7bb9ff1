// Each project's brand kit, app icon, posts, stored post images and
// screenshots, loaded once for the life of the page. A load that failed is
// not marked loaded, so the next visit asks again; a kit or posts that could
// not be read are reported and never shown as empty, so nothing is saved over
// them in the belief that there were none.
import * as commands from '../commands';
import { messageOf } from '../bridge';
import { listOf, recordOf, textOf } from '../answers';
import { errorStore } from './error.svelte';
import { EMPTY_KIT, asKit, asLaunchPost, asShots } from '../marketing_records';
import type { BrandKit, LaunchPost } from '../types';

function asImages(value: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(recordOf(value))) {
    const text = textOf(v);
    if (text) out[k] = text;
  }
  return out;
}

type Got<T> = { ok: true; value: T } | { ok: false; message: string };

function got<T>(call: Promise<T>): Promise<Got<T>> {
  return call.then(
    (value) => ({ ok: true, value }),
    (e: unknown) => ({ ok: false, message: messageOf(e) }),
  );
}

export class BrandStore {
  loaded = $state.raw<Record<string, true>>({});
  // Loads in flight, so the tab and the feed of one visit share one.
  // eslint-disable-next-line svelte/prefer-svelte-reactivity -- bookkeeping, never shown
  #loading = new Map<string, Promise<void>>();
  #report: (message: string) => void;

  constructor(report: (message: string) => void = () => {}) {
    this.#report = report;
  }

  brands = $state.raw<Record<string, BrandKit>>({});
  icons = $state.raw<Record<string, string>>({});
  posts = $state.raw<Record<string, LaunchPost[]>>({});
  postImages = $state.raw<Record<string, Record<string, string>>>({});
  screenshots = $state.raw<Record<string, string[]>>({});

  brand(id: string): BrandKit {
    return this.brands[id] ?? EMPTY_KIT;
  }

  icon(id: string): string {
    return this.icons[id] ?? '';
  }

  postsOf(id: string): LaunchPost[] {
    return this.posts[id] ?? [];
  }

  imagesOf(id: string): Record<string, string> {
    return this.postImages[id] ?? {};
  }

  shotsOf(id: string): string[] {
    return this.screenshots[id] ?? [];
  }

  load(id: string): Promise<void> {
    if (!id || this.loaded[id]) return Promise.resolve();
    let loading = this.#loading.get(id);
    if (!loading) {
      loading = this.#load(id).finally(() => this.#loading.delete(id));
      this.#loading.set(id, loading);
    }
    return loading;
  }

  async #load(id: string): Promise<void> {
    const [kit, icon, posts, images, shots] = await Promise.all([
      got(commands.get_brand(id)),
      got(commands.get_app_icon(id)),
      got(commands.get_posts(id)),
      got(commands.get_post_images(id)),
      got(commands.list_shots(id)),
    ]);
    if (kit.ok) this.brands = { ...this.brands, [id]: asKit(kit.value) };
    if (posts.ok) this.posts = { ...this.posts, [id]: listOf(posts.value, asLaunchPost) };
    // The icon, the images and the screenshots only fill the view.
    this.icons = { ...this.icons, [id]: icon.ok ? textOf(icon.value) : '' };
    this.postImages = { ...this.postImages, [id]: images.ok ? asImages(images.value) : {} };
    this.screenshots = {
      ...this.screenshots,
      [id]: shots.ok
        ? asShots(shots.value)
            .map((s) => s.src)
            .filter(Boolean)
        : [],
    };
    const failed = [kit, posts].find((r) => !r.ok);
    if (failed && !failed.ok) this.#report(failed.message);
    if ([kit, icon, posts, images, shots].every((r) => r.ok)) this.loaded = { ...this.loaded, [id]: true };
  }

  setBrand(id: string, kit: unknown): void {
    this.brands = { ...this.brands, [id]: asKit(kit) };
  }

  setPosts(id: string, posts: unknown): void {
    this.posts = { ...this.posts, [id]: listOf(posts, asLaunchPost) };
  }

  setPostImage(id: string, index: number, image: string): void {
    this.postImages = { ...this.postImages, [id]: { ...this.imagesOf(id), [String(index)]: image } };
  }

  resetPostImages(id: string): void {
    this.postImages = { ...this.postImages, [id]: {} };
  }
}

export const brandStore = new BrandStore((message) => errorStore.report(message));
