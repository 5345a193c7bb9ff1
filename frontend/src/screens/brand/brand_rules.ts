// The Brand tab's pure rules: colours, the word wrap and layout of a post
// image, the launch plan and the files a save sends.
import { isColour } from '../../lib/colour';
import { EMPTY_KIT, asKit } from '../../lib/marketing_records';
import type { BrandKit, FramedImage } from '../../lib/types';

export { EMPTY_KIT, asKit };

export const POST_COUNT = 6;
export const PLATFORMS = ['Instagram', 'TikTok', 'X', 'LinkedIn'] as const;
export const DEFAULT_BASE = '#1b1b1f';
export const DEFAULT_HANDLE = 'yourapp';

export function platformFor(index: number): string {
  return PLATFORMS[index % PLATFORMS.length] ?? '';
}

export function hasKit(kit: BrandKit): boolean {
  return kit.palette.length > 0 || kit.tagline !== '';
}

export function handleOf(kit: BrandKit): string {
  return kit.handle || DEFAULT_HANDLE;
}

// The palette colour at `index` when it reads as a colour, else ''.
export function usableColour(kit: BrandKit, index: number): string {
  const c = kit.palette[index];
  return isColour(c) ? c : '';
}

// Red, green and blue of a colour text: the first "#" dropped, three
// characters doubled, then the leading hex digits of the first six.
export function rgbOf(colour: string): [number, number, number] {
  let t = colour.replace('#', '');
  if (t.length === 3) t = [...t].map((c) => c + c).join('');
  if (t === '') t = DEFAULT_BASE.slice(1);
  const digits = /^[0-9a-fA-F]*/.exec(t.slice(0, 6))?.[0] ?? '';
  const n = digits ? parseInt(digits, 16) : 0;
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

export function isLight(colour: string): boolean {
  const [r, g, b] = rgbOf(colour);
  return (0.299 * r + 0.587 * g + 0.114 * b) / 255 > 0.62;
}

export function shade(colour: string, t: number): string {
  const channel = (c: number) => Math.min(255, Math.max(0, Math.floor(c + t * 255 + 0.5)));
  const [r, g, b] = rgbOf(colour).map(channel);
  return `rgb(${r}, ${g}, ${b})`;
}

export interface PostColours {
  base: string;
  end: string;
  text: string;
  screen: string;
}

export function postColours(kit: BrandKit): PostColours {
  const base = usableColour(kit, 0) || DEFAULT_BASE;
  const end = usableColour(kit, 1) || shade(base, -0.3);
  const light = isLight(base);
  return {
    base,
    end,
    text: light ? '#0c0c0c' : '#ffffff',
    screen: shade(base, light ? -0.06 : 0.1),
  };
}

// Greedy wrap at runs of white space; a word wider than the limit stays whole.
export function wrapWords(text: string, limit: number, measure: (s: string) => number): string[] {
  const lines: string[] = [];
  let line = '';
  for (const word of text.split(/\s+/).filter(Boolean)) {
    const candidate = line ? `${line} ${word}` : word;
    if (measure(candidate) > limit && line) {
      lines.push(line);
      line = word;
    } else {
      line = candidate;
    }
  }
  if (line) lines.push(line);
  return lines;
}

export const POST_W = 1080;
export const POST_H = 1350;
export const MARGIN = 90;
export const HEADLINE_WIDTH = 900;
export const HEADLINE_LINE = 88;
export const HEADLINE_MAX_LINES = 3;
export const PHONE_X = 374;
export const PHONE_W = 332;
export const PHONE_H = 720;
export const HEADLINE_FONT = '700 72px -apple-system, Helvetica, Arial, sans-serif';
export const HANDLE_FONT = '600 34px -apple-system, Helvetica, Arial, sans-serif';

export interface PostLayout {
  lines: { text: string; y: number }[];
  phoneY: number;
}

export function postLayout(headline: string, measure: (s: string) => number): PostLayout {
  const kept = wrapWords(headline, HEADLINE_WIDTH, measure).slice(0, HEADLINE_MAX_LINES);
  const lines = kept.map((text, i) => ({ text, y: MARGIN + i * HEADLINE_LINE }));
  return { lines, phoneY: Math.max(MARGIN + kept.length * HEADLINE_LINE + 48, 380) };
}

export function screenshotFor(index: number, shots: string[]): string {
  return shots[index % shots.length] ?? '';
}

// The files a save sends: the stored image, else the drawn one; an index with
// neither is left out.
export function postFiles(
  indices: number[],
  stored: Record<string, string>,
  drawn: Record<number, string>,
): FramedImage[] {
  const files: FramedImage[] = [];
  for (const i of indices) {
    const url = drawn[i];
    const data = stored[String(i)] || (url ? url.slice(url.indexOf(',') + 1) : '');
    if (data) files.push({ name: `post-${i + 1}.png`, data });
  }
  return files;
}
