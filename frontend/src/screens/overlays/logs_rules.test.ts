import { describe, expect, it } from 'vitest';
import { shownLog } from './logs_rules';

describe('shown log', () => {
  it.each([
    [null, 'Loading…'],
    ['', 'No output yet.'],
    [' \n\t', 'No output yet.'],
    ['<b>boot</b>\n', '<b>boot</b>\n'],
  ])('%j', (log, want) => {
    expect(shownLog(log)).toBe(want);
  });
});
