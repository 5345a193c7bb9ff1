import { describe, expect, it } from 'vitest';
import { placeTip } from './cut';

describe('placeTip', () => {
  const window = { width: 800, height: 600 };
  const box = (top: number, bottom: number) => ({ left: 100, top, right: 300, bottom });
  const size = { width: 200, height: 40 };

  it.each([
    ['below its control, at the text', box(100, 140), 120, size, { left: 120, top: 146 }],
    ['above where below would leave the window', box(540, 580), 120, size, { left: 120, top: 494 }],
    ['at the bottom where neither side has room', box(10, 570), 120, size, { left: 120, top: 552 }],
    ['inside at the top when beside lies above the window', box(-100, -60), 120, size, { left: 120, top: 8 }],
    ['inside at the bottom when beside lies below the window', box(700, 740), 120, size, { left: 120, top: 552 }],
    ['moved left to stay inside on the right', box(100, 140), 700, size, { left: 592, top: 146 }],
    ['at the margin when wider than the window', box(100, 140), 120, { width: 900, height: 40 }, { left: 8, top: 146 }],
  ])('%s', (_, beside, start, tip, want) => {
    expect(placeTip(beside, start, tip, window)).toEqual(want);
  });
});
