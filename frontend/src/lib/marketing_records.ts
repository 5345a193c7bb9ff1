// Readers of the marketing records as they arrive from the backend: a field
// that is missing or of the wrong type reads as empty, so a screen never
// meets an undefined value.
import { listOf, numberOf, recordOf, textOf, textsOf } from './answers';
import type { BrandKit, LaunchPost, MarketApp, Mover, RawShot, Review } from './types';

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

// A record with a field missing or of the wrong type reads that field as empty.
export function asApp(value: unknown): MarketApp {
  const v = recordOf(value);
  return {
    id: numberOf(v.id),
    name: textOf(v.name),
    developer: textOf(v.developer),
    icon: textOf(v.icon),
    rating: numberOf(v.rating),
    ratingCount: numberOf(v.ratingCount),
    price: textOf(v.price),
    genre: textOf(v.genre),
    screenshots: textsOf(v.screenshots),
    description: textOf(v.description),
    url: textOf(v.url),
    bundleId: textOf(v.bundleId),
    version: textOf(v.version),
    updated: textOf(v.updated),
    released: textOf(v.released),
    sizeBytes: numberOf(v.sizeBytes),
    contentRating: textOf(v.contentRating),
    minOs: textOf(v.minOs),
    seller: textOf(v.seller),
    languages: numberOf(v.languages),
    advisories: textsOf(v.advisories),
    releaseNotes: textOf(v.releaseNotes),
  };
}

export function asMover(value: unknown): Mover {
  const v = recordOf(value);
  return {
    appId: numberOf(v.appId),
    name: textOf(v.name),
    developer: textOf(v.developer),
    icon: textOf(v.icon),
    url: textOf(v.url),
    genre: textOf(v.genre),
    rank: numberOf(v.rank),
    prevRank: numberOf(v.prevRank),
    delta: numberOf(v.delta),
    isNew: v.isNew === true,
  };
}

export function asReview(value: unknown): Review {
  const v = recordOf(value);
  return { rating: numberOf(v.rating), title: textOf(v.title), content: textOf(v.content), author: textOf(v.author) };
}

export function asKit(value: unknown): BrandKit {
  const v = recordOf(value);
  return {
    palette: textsOf(v.palette),
    headingFont: textOf(v.headingFont),
    bodyFont: textOf(v.bodyFont),
    voice: textOf(v.voice),
    tagline: textOf(v.tagline),
    handle: textOf(v.handle),
    profileName: textOf(v.profileName),
    bio: textOf(v.bio),
  };
}

export function asLaunchPost(value: unknown): LaunchPost {
  const v = recordOf(value);
  return { headline: textOf(v.headline), caption: textOf(v.caption) };
}

// A shot without a name cannot be captioned, deleted or exported: it is left out.
export function asShots(value: unknown): RawShot[] {
  return listOf(value, (s) => {
    const v = recordOf(s);
    return {
      name: textOf(v.name),
      src: textOf(v.src),
      caption: textOf(v.caption),
      width: numberOf(v.width),
      height: numberOf(v.height),
    };
  }).filter((s) => s.name !== '');
}
