import { expect, it } from 'vitest';
import { countText, ratingText, starCount } from './live_rules';

it.each([
  [0, 'no ratings yet'],
  [1, '1 ratings'],
  [999, '999 ratings'],
  [1000, '1.0K ratings'],
  [1234, '1.2K ratings'],
  [2_500_000, '2.5M ratings'],
  [-3, 'no ratings yet'],
])('%i ratings read %s', (count, want) => {
  expect(countText(count)).toBe(want);
});

it.each([
  [0, '—'],
  [4.56, '4.6'],
  [5, '5.0'],
])('rating %d reads %s', (rating, want) => {
  expect(ratingText(rating)).toBe(want);
});

it.each([
  [7, 5],
  [5, 5],
  [3, 3],
  [0, 0],
  [-2, 0],
  [NaN, 0],
])('rating %d draws %i stars', (rating, want) => {
  expect(starCount(rating)).toBe(want);
});
