// Each project's brand kit, app icon, posts, stored post images and
// screenshots, loaded once for the life of the page.
import * as commands from '../commands';
import { listOf } from '../answers';
import { EMPTY_KIT, asKit, asLaunchPost, asShots } from '../marketing_records';
import type { BrandKit, LaunchPost } from '../types';

function asImages(value: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (value && typeof value === 'object' && !Array.isArray(value)) {
    for (const [k, v] of Object.entries(value)) if (typeof v === 'string' && v) out[k] = v;
  }
  return out;
}

export class BrandStore {
  loaded = $state.raw<Record<string, true>>({});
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

  async load(id: string): Promise<void> {
    if (!id || this.loaded[id]) return;
    this.loaded = { ...this.loaded, [id]: true };
    const [kit, icon, posts, images, shots] = await Promise.all([
      commands.get_brand(id).catch(() => null),
      commands.get_app_icon(id).catch(() => ''),
      commands.get_posts(id).catch(() => []),
      commands.get_post_images(id).catch(() => ({})),
      commands.list_shots(id).catch(() => []),
    ]);
    this.brands = { ...this.brands, [id]: asKit(kit) };
    this.icons = { ...this.icons, [id]: typeof icon === 'string' ? icon : '' };
    this.posts = { ...this.posts, [id]: listOf(posts, asLaunchPost) };
    this.postImages = { ...this.postImages, [id]: asImages(images) };
    this.screenshots = {
      ...this.screenshots,
      [id]: asShots(shots)
        .map((s) => s.src)
        .filter(Boolean),
    };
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

export const brandStore = new BrandStore();
