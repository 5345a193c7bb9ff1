import { describe, expect, it } from 'vitest';
import { overLimit, textareaClass } from './textarea';

describe('overLimit', () => {
  it.each([
    ['no limit', 'abc', undefined, false],
    ['under', 'ab', 3, false],
    ['at', 'abc', 3, false],
    ['one over', 'abcd', 3, true],
    ['empty at zero', '', 0, false],
    ['an emoji is two units', '😀', 1, true],
  ])('%s', (_, text, limit, want) => {
    expect(overLimit(text, limit)).toBe(want);
  });
});

describe('textareaClass', () => {
  it.each([
    ['md', 'drag', false, 'rounded-lg border bg-transparent border-input px-2.5 py-1.5 text-sm resize-y'],
    ['md', 'drag', true, 'rounded-lg border bg-transparent border-destructive px-2.5 py-1.5 text-sm resize-y'],
    [
      'md',
      'fit',
      false,
      'rounded-lg border bg-transparent border-input px-2.5 py-1.5 text-sm resize-none overflow-hidden',
    ],
    ['sm', 'fixed', false, 'rounded-lg border bg-transparent border-input px-2 py-1 text-xs resize-none'],
    ['lg', 'free', false, 'rounded-lg border bg-transparent border-input px-3 py-2 text-sm'],
  ] as const)('%s %s over=%s', (size, growth, over, want) => {
    expect(textareaClass(size, growth, over)).toBe(want);
  });
});
