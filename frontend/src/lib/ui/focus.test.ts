import { describe, expect, it } from 'vitest';
import { nextTabbable } from './focus';

describe('nextTabbable', () => {
  const button = (id: string) => Object.assign(document.createElement('button'), { id });
  const [a, b, c] = [button('a'), button('b'), button('c')];
  const list: HTMLElement[] = [a, b, c];
  const outside = document.createElement('input');

  it.each([
    ['the next one forwards', b, false, 'c'],
    ['the first after the last', c, false, 'a'],
    ['the one before backwards', b, true, 'a'],
    ['the last before the first', a, true, 'c'],
    ['the first from outside', outside, false, 'a'],
    ['the last from outside backwards', outside, true, 'c'],
    ['the first from nothing', null, false, 'a'],
  ])('%s', (_, current, backwards, want) => {
    expect(nextTabbable(list, current, backwards)?.id).toBe(want);
  });

  it('nothing in an empty list', () => {
    expect(nextTabbable([], a, false)).toBeNull();
  });
});
