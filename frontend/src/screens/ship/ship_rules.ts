// The Ship tab's pure rules: the build number, the App Store copy's fields
// and counters, and which stored copy is shown.
import { recordOf, textOf } from '../../lib/answers';
import { overLimit } from '../../lib/ui/textarea';
import type { AsoContent } from '../../lib/types';

export const DEFAULT_VERSION = '1.0';
export const DEFAULT_BUILD = '1';

export const ASO_FIELDS = [
  { key: 'title', label: 'Title', rows: 1, limit: 30 },
  { key: 'subtitle', label: 'Subtitle', rows: 1, limit: 30 },
  { key: 'promotional', label: 'Promotional', rows: 2, limit: 170 },
  { key: 'keywords', label: 'Keywords', rows: 2, limit: 100 },
  { key: 'description', label: 'Description', rows: 4, limit: 4000 },
] as const satisfies readonly { key: keyof AsoContent; label: string; rows: number; limit: number }[];

export const KEYWORDS_FIELD_LIMIT = 100;

// The leading whole number of the trimmed text, or null when there is none
// or it is below 1.
export function parseBuild(text: string): number | null {
  const match = /^[+-]?\d+/.exec(text.trim());
  if (!match) return null;
  const n = Number(match[0]);
  return Number.isSafeInteger(n) && n >= 1 ? n : null;
}

export function versionShown(version: unknown): string {
  return textOf(version) || DEFAULT_VERSION;
}

export function buildShown(build: unknown): string {
  return typeof build === 'number' && Number.isFinite(build) ? String(Math.max(1, Math.trunc(build))) : DEFAULT_BUILD;
}

// Lengths in UTF-16 code units, the page's own string length.
export function counter(text: string, limit: number): { text: string; over: boolean } {
  return { text: `${text.length}/${limit}`, over: overLimit(text, limit) };
}

export function asAso(value: unknown): AsoContent {
  const v = recordOf(value);
  const t = (k: string) => textOf(v[k]);
  return {
    title: t('title'),
    subtitle: t('subtitle'),
    description: t('description'),
    promotional: t('promotional'),
    keywords: t('keywords'),
  };
}

// A stored copy with only a title and a subtitle is not shown.
export function isShownCopy(aso: AsoContent): boolean {
  return aso.description !== '' || aso.promotional !== '' || aso.keywords !== '';
}
