// The Market screen's pure rules: reading records, compact numbers, sizes,
// dates, the facts of the detail card and the movers columns.
import { listOf } from '../../lib/answers';
import { asApp, asMover, asReview, cacheKey } from '../../lib/marketing_records';
import type { MarketApp, Mover } from '../../lib/types';

export { asApp, asMover, asReview, cacheKey, listOf };

export const KINDS = [
  { id: 'top-free', label: 'Top Free' },
  { id: 'top-paid', label: 'Top Paid' },
] as const;

export const STOREFRONTS = [
  { value: 'us', label: 'US' },
  { value: 'br', label: 'Brazil' },
  { value: 'gb', label: 'UK' },
  { value: 'jp', label: 'Japan' },
  { value: 'de', label: 'Germany' },
];

export const REVIEWS_COUNTRY = 'us';
export const MAX_REVIEWS = 8;
export const MOVERS_PER_COLUMN = 15;
export const LONG_TEXT = 220;
const NONE = '—';
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

export function moverAsApp(m: Mover): MarketApp {
  return {
    ...asApp({}),
    id: m.appId,
    name: m.name,
    developer: m.developer,
    icon: m.icon,
    url: m.url,
    genre: m.genre,
  };
}

export function compactCount(n: number): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1_000) return `${(n / 1_000).toFixed(1)}K`;
  return String(n);
}

export function sizeText(bytes: number | undefined): string {
  if (!bytes || !Number.isFinite(bytes) || bytes <= 0) return NONE;
  const mb = bytes / 1_048_576;
  return mb >= 1024 ? `${(mb / 1024).toFixed(1)} GB` : `${Math.round(mb)} MB`;
}

export function dateText(value: string | undefined): string {
  if (!value) return NONE;
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return NONE;
  return `${MONTHS[date.getUTCMonth()]} ${String(date.getUTCFullYear()).padStart(4, '0')}`;
}

export function ratingLine(rating: number): string {
  return rating > 0 ? rating.toFixed(1) : '';
}

export function facts(app: MarketApp): [string, string][] {
  return [
    ['Rating', app.rating > 0 ? `★ ${app.rating.toFixed(1)} (${compactCount(app.ratingCount)})` : NONE],
    ['Price', app.price || 'Free'],
    ['Category', app.genre || NONE],
    ['Age', app.contentRating || NONE],
    ['Size', sizeText(app.sizeBytes)],
    ['Version', app.version || NONE],
    ['Updated', dateText(app.updated)],
    ['Released', dateText(app.released)],
    ['Min iOS', app.minOs || NONE],
    ['Languages', app.languages ? String(app.languages) : NONE],
    ['Seller', app.seller || app.developer || NONE],
  ];
}

export function starCount(rating: number): number {
  return Math.min(5, Math.max(0, Math.round(rating)));
}

export interface MoverColumns {
  gainers: Mover[];
  losers: Mover[];
  fresh: Mover[];
}

// Sorting is stable, so ties keep the order received.
export function moverColumns(movers: Mover[]): MoverColumns {
  const old = movers.filter((m) => !m.isNew);
  return {
    gainers: old
      .filter((m) => m.delta > 0)
      .sort((a, b) => b.delta - a.delta)
      .slice(0, MOVERS_PER_COLUMN),
    losers: old
      .filter((m) => m.delta < 0)
      .sort((a, b) => a.delta - b.delta)
      .slice(0, MOVERS_PER_COLUMN),
    fresh: movers.filter((m) => m.isNew).slice(0, MOVERS_PER_COLUMN),
  };
}
