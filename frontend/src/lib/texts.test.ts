import { describe, expect, it } from 'vitest';
import * as texts from './texts';

// Texts composed from a value: the value lands in the right place, with the
// right plural.
describe('composed texts', () => {
  it.each([
    [0, 'Database ready — applied your schema to Supabase (0 statements) and wired the app to it.'],
    [1, 'Database ready — applied your schema to Supabase (1 statement) and wired the app to it.'],
    [7, 'Database ready — applied your schema to Supabase (7 statements) and wired the app to it.'],
  ])('database ready with %i statements', (n, want) => {
    expect(texts.databaseReady(n)).toBe(want);
  });
});

describe('composed texts of the Brand tab and the studio', () => {
  it.each([
    [texts.generatingImages(2, 6), 'Generating images… 2/6'],
    [texts.planDay(0), 'Day 1'],
    [texts.backgroundLabel('#0b1220'), 'Background #0b1220'],
  ])('%s', (got, want) => expect(got).toBe(want));
});
