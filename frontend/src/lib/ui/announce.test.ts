import { describe, expect, it } from 'vitest';
import { spoken } from './announce.svelte';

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
