import { describe, expect, it } from 'vitest';
import {
  asApp,
  asMover,
  compactCount,
  dateText,
  facts,
  moverAsApp,
  moverColumns,
  sizeText,
  starCount,
} from './market_rules';

describe('compact count', () => {
  it.each([
    [0, '0'],
    [999, '999'],
    [1000, '1.0K'],
    [1234, '1.2K'],
    [12345, '12.3K'],
    [1_000_000, '1.0M'],
    [2_560_000, '2.6M'],
  ])('%i → %s', (n, out) => expect(compactCount(n)).toBe(out));
});

describe('size', () => {
  it.each([
    [0, '—'],
    [undefined, '—'],
    [52_428_800, '50 MB'],
    [1_610_612_736, '1.5 GB'],
    [1_073_741_824, '1.0 GB'],
    [1_072_693_248, '1023 MB'],
    [700_000, '1 MB'],
  ])('%s bytes → %s', (bytes, out) => expect(sizeText(bytes)).toBe(out));
});

describe('date', () => {
  it.each([
    ['2024-03-10T07:00:00Z', 'Mar 2024'],
    ['2019-12-31T12:00:00Z', 'Dec 2019'],
    ['', '—'],
    ['yesterday', '—'],
    [undefined, '—'],
  ])('%s → %s', (value, out) => expect(dateText(value)).toBe(out));
});

describe('detail facts', () => {
  it('shows a rated app', () => {
    const app = asApp({
      name: 'Calm',
      developer: 'Calm Inc',
      rating: 4.56,
      ratingCount: 12345,
      genre: 'Health',
      sizeBytes: 52_428_800,
      version: '2.1',
      updated: '2024-03-10T07:00:00Z',
      released: 'not a date',
      languages: 12,
      contentRating: '4+',
      minOs: '16.0',
    });
    expect(Object.fromEntries(facts(app))).toEqual({
      Rating: '★ 4.6 (12.3K)',
      Price: 'Free',
      Category: 'Health',
      Age: '4+',
      Size: '50 MB',
      Version: '2.1',
      Updated: 'Mar 2024',
      Released: '—',
      'Min iOS': '16.0',
      Languages: '12',
      Seller: 'Calm Inc',
    });
  });

  it('shows dashes for a record with missing fields, such as an opened mover', () => {
    const app = moverAsApp(asMover({ appId: 7, name: 'New', developer: '', genre: 'Games', isNew: true }));
    expect(app.id).toBe(7);
    expect(facts(app).map(([, v]) => v)).toEqual(['—', 'Free', 'Games', '—', '—', '—', '—', '—', '—', '—', '—']);
    expect(asApp({ rating: 'five', screenshots: 'x', advisories: ['a', 1] })).toMatchObject({
      rating: 0,
      screenshots: [],
      advisories: ['a'],
    });
  });

  it.each([
    [-2, 0],
    [0, 0],
    [3, 3],
    [4.6, 5],
    [9, 5],
  ])('rating %s shows %i stars', (rating, stars) => expect(starCount(rating)).toBe(stars));
});

describe('movers columns', () => {
  const m = (name: string, delta: number, isNew = false) => asMover({ name, delta, isNew });

  it('splits, orders and keeps ties in the order received', () => {
    const cols = moverColumns([
      m('a', 3),
      m('b', -1),
      m('n1', 0, true),
      m('c', 5),
      m('d', 3),
      m('e', -4),
      m('flat', 0),
      m('n2', 9, true),
    ]);
    expect(cols.gainers.map((x) => x.name)).toEqual(['c', 'a', 'd']);
    expect(cols.losers.map((x) => x.name)).toEqual(['e', 'b']);
    expect(cols.fresh.map((x) => x.name)).toEqual(['n1', 'n2']);
  });

  it('keeps the first 15 of each column', () => {
    const many = Array.from({ length: 20 }, (_, i) => m(`g${i}`, 20 - i));
    expect(moverColumns(many).gainers.map((x) => x.name)).toEqual(many.slice(0, 15).map((x) => x.name));
  });

  it('has empty gainers and losers for a list of only new entries', () => {
    const cols = moverColumns([m('n', 2, true)]);
    expect([cols.gainers.length, cols.losers.length, cols.fresh.length]).toEqual([0, 0, 1]);
  });
});
