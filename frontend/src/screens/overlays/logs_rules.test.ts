import { describe, expect, it } from 'vitest';
import { shownLog } from './logs_rules';

describe('shown log', () => {
  it.each([
    [null, null, { text: 'Loading…', log: null, failure: '' }],
    ['', null, { text: 'No output yet.', log: null, failure: '' }],
    [' \n\t', null, { text: 'No output yet.', log: null, failure: '' }],
    ['<b>boot</b>\n', null, { text: '<b>boot</b>\n', log: '<b>boot</b>\n', failure: '' }],
    // No log yet is a placeholder, never a log to copy.
    [
      null,
      'No build log yet — run a build first.',
      { text: 'No build log yet — run a build first.', log: null, failure: '' },
    ],
    [
      'old',
      'No console output yet — run the app on the simulator and interact with it.',
      { text: 'No console output yet — run the app on the simulator and interact with it.', log: null, failure: '' },
    ],
    // A log that could not be read is a failure, said in its own words.
    [
      null,
      "Couldn't read build.log: it is not a regular file.",
      { text: '', log: null, failure: "Couldn't read build.log: it is not a regular file." },
    ],
  ])('%j failing with %j', (log, failure, want) => {
    expect(shownLog(log, failure)).toEqual(want);
  });
});
