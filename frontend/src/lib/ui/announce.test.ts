import { describe, expect, it } from 'vitest';
import { announcer, spoken } from './announce.svelte';

describe('what the status region says of a text', () => {
  it.each([
    ['Signed .ipa · /Users/ada/Library/dist/export/Notes.ipa', 'Signed .ipa · Notes.ipa'],
    ["Couldn't read /home/ada/.local/share/p/aso.json: bad json.", "Couldn't read aso.json: bad json."],
    ['See ~/Library/Logs/build.log and ./dist/App.ipa', 'See build.log and App.ipa'],
    ['Dashboard: https://superwall.com/dashboard/apps', 'Dashboard: https://superwall.com/dashboard/apps'],
    ['Compiling…', 'Compiling…'],
    ['Built in 1m 05s.', 'Built in 1m 05s.'],
    ['a/b and 3/4 stay', 'a/b and 3/4 stay'],
  ])('%s', (text, want) => expect(spoken(text)).toBe(want));
});

describe('a job withdrawing what it said as it ends', () => {
  it.each([
    ['its own words go', 'Generating…', 'Generating…', ''],
    ['a newer text stays', 'Generated.', 'Generating…', 'Generated.'],
    ['said by its spoken form', 'Saving aso.json…', 'Saving /home/ada/p/aso.json…', ''],
  ])('%s', (_what, said, withdrawn, left) => {
    announcer.say(said);
    announcer.withdraw(withdrawn);
    expect(announcer.text).toBe(left);
  });
});
