// Readers of the marketing records as they arrive from the backend: a field
// that is missing or of the wrong type reads as empty, so a screen never
// meets an undefined value.
import type { BrandKit, MarketApp, Mover, Post, RawShot, Review } from './types';

export const EMPTY_KIT: BrandKit = {
  palette: [],
  headingFont: '',
  bodyFont: '',
  voice: '',
  tagline: '',
  handle: '',
  profileName: '',
  bio: '',
};

export function cacheKey(kind: string, country: string): string {
  return `${kind}:${country}`;
}

type Loose = Record<string, unknown>;

function obj(value: unknown): Loose {
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as Loose) : {};
}
function text(v: Loose, k: string): string {
  return typeof v[k] === 'string' ? (v[k] as string) : '';
}
function num(v: Loose, k: string): number {
  const n = v[k];
  return typeof n === 'number' && Number.isFinite(n) ? n : 0;
}
function texts(v: Loose, k: string): string[] {
  const a = v[k];
  return Array.isArray(a) ? a.filter((s): s is string => typeof s === 'string') : [];
}

// A record with a field missing or of the wrong type reads that field as empty.
export function asApp(value: unknown): MarketApp {
  const v = obj(value);
  return {
    id: num(v, 'id'),
    name: text(v, 'name'),
    developer: text(v, 'developer'),
    icon: text(v, 'icon'),
    rating: num(v, 'rating'),
    ratingCount: num(v, 'ratingCount'),
    price: text(v, 'price'),
    genre: text(v, 'genre'),
    screenshots: texts(v, 'screenshots'),
    description: text(v, 'description'),
    url: text(v, 'url'),
    bundleId: text(v, 'bundleId'),
    version: text(v, 'version'),
    updated: text(v, 'updated'),
    released: text(v, 'released'),
    sizeBytes: num(v, 'sizeBytes'),
    contentRating: text(v, 'contentRating'),
    minOs: text(v, 'minOs'),
    seller: text(v, 'seller'),
    languages: num(v, 'languages'),
    advisories: texts(v, 'advisories'),
    releaseNotes: text(v, 'releaseNotes'),
  };
}

export function asMover(value: unknown): Mover {
  const v = obj(value);
  return {
    appId: num(v, 'appId'),
    name: text(v, 'name'),
    developer: text(v, 'developer'),
    icon: text(v, 'icon'),
    url: text(v, 'url'),
    genre: text(v, 'genre'),
    rank: num(v, 'rank'),
    prevRank: num(v, 'prevRank'),
    delta: num(v, 'delta'),
    isNew: v.isNew === true,
  };
}

export function asReview(value: unknown): Review {
  const v = obj(value);
  return { rating: num(v, 'rating'), title: text(v, 'title'), content: text(v, 'content'), author: text(v, 'author') };
}

export function listOf<T>(value: unknown, read: (v: unknown) => T): T[] {
  return Array.isArray(value) ? value.map(read) : [];
}

export function asKit(value: unknown): BrandKit {
  const v = obj(value);
  return {
    palette: texts(v, 'palette'),
    headingFont: text(v, 'headingFont'),
    bodyFont: text(v, 'bodyFont'),
    voice: text(v, 'voice'),
    tagline: text(v, 'tagline'),
    handle: text(v, 'handle'),
    profileName: text(v, 'profileName'),
    bio: text(v, 'bio'),
  };
}

export function asPost(value: unknown): Post {
  const v = obj(value);
  return { headline: text(v, 'headline'), caption: text(v, 'caption') };
}

// A shot without a name cannot be captioned, deleted or exported: it is left out.
export function asShots(value: unknown): RawShot[] {
  return listOf(value, (s) => {
    const v = obj(s);
    return {
      name: text(v, 'name'),
      src: text(v, 'src'),
      caption: text(v, 'caption'),
      width: num(v, 'width'),
      height: num(v, 'height'),
    };
  }).filter((s) => s.name !== '');
}
