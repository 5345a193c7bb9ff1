// The name a new project gets from the idea's text.

export const STOP_WORDS = new Set([
  'a',
  'an',
  'the',
  'with',
  'and',
  'or',
  'for',
  'to',
  'of',
  'my',
  'app',
  'application',
  'that',
  'this',
  'build',
  'create',
  'make',
  'simple',
  'ios',
  'please',
  'add',
  'using',
  'use',
  'want',
]);

export const SUFFIXES = [
  'Flow',
  'Kit',
  'Lab',
  'Hub',
  'Mate',
  'Loop',
  'Daily',
  'Nest',
  'Go',
  'Space',
  'Pal',
  'Wave',
  'Tap',
] as const;

export const FALLBACK_NAMES = [
  'Nimbus',
  'Lumen',
  'Vesper',
  'Orbit',
  'Pebble',
  'Cobalt',
  'Juniper',
  'Mosaic',
  'Cinder',
  'Aero',
  'Drift',
  'Halcyon',
] as const;

// The element at floor(random × length), or the first when that falls outside.
export function pick<T>(list: readonly [T, ...T[]], random: () => number): T {
  return list[Math.floor(random() * list.length)] ?? list[0];
}

// The first piece of letters and digits longer than two characters that is
// not a stop word, capitalised, with a random suffix; else a random name.
export function projectName(text: string, random: () => number = Math.random): string {
  const word = text
    .trim()
    .split(/[^A-Za-z0-9]+/)
    .find((piece) => piece.length > 2 && !STOP_WORDS.has(piece.toLowerCase()));
  if (word === undefined) return pick(FALLBACK_NAMES, random);
  return `${word.slice(0, 1).toUpperCase()}${word.slice(1).toLowerCase()} ${pick(SUFFIXES, random)}`;
}
