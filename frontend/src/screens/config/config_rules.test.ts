import { describe, expect, it } from 'vitest';
import {
  createdNote,
  envValue,
  githubLine,
  hasKey,
  iconButtonLabel,
  keysNote,
  newProjectName,
  projectsNote,
  serverMessage,
  toEnv,
} from './config_rules';

describe('environment values', () => {
  const vars = toEnv([
    { key: 'SUPABASE_URL', value: 'https://x.supabase.co' },
    { key: 'EMPTY' },
    { value: 'no key' },
    null,
  ]);
  it('reads the list, skipping entries without a key', () => {
    expect(vars).toEqual([
      { key: 'SUPABASE_URL', value: 'https://x.supabase.co' },
      { key: 'EMPTY', value: '' },
    ]);
    expect(toEnv(null)).toEqual([]);
  });
  it.each([
    ['SUPABASE_URL', true, 'https://x.supabase.co'],
    ['EMPTY', true, ''],
    ['SUPERWALL_API_KEY', false, ''],
  ])('%s', (key, present, value) => {
    expect([hasKey(vars, key), envValue(vars, key)]).toEqual([present, value]);
  });
});

it.each([
  [true, true, 'Generating…'],
  [false, true, 'Regenerate'],
  [false, false, 'Generate with AI'],
])('icon button while generating %s with an icon %s', (generating, hasIcon, want) => {
  expect(iconButtonLabel(generating, hasIcon)).toBe(want);
});

it.each([
  [() => newProjectName(''), 'tallox app'],
  [() => newProjectName('Notes'), 'Notes'],
  [() => projectsNote(0), 'No Supabase projects found for this account.'],
  [() => projectsNote(2), 'Pick a project below.'],
  [() => createdNote(''), 'Project created — the key is still provisioning. Try Find my projects in a moment.'],
  [() => createdNote('k'), 'Project created and filled — press Connect.'],
  [() => keysNote(''), 'URL filled — paste the anon / publishable key.'],
  [() => keysNote('k'), 'Filled from your Supabase project — press Connect.'],
])('%#: %s', (text, want) => {
  expect(text()).toBe(want);
});

describe('GitHub status line', () => {
  const event = (state: string, extra = {}) =>
    ({ projectId: 'p1', state, message: 'denied', repoUrl: 'https://github.com/a/b', ...extra }) as never;
  it.each([
    { event: event('pushing'), want: { text: 'Saving to GitHub…', failed: false, repoUrl: '' } },
    { event: event('synced'), want: { text: 'Backed up to GitHub', failed: false, repoUrl: 'https://github.com/a/b' } },
    { event: event('error'), want: { text: 'Save failed: denied', failed: true, repoUrl: '' } },
    {
      event: event('error', { message: '500: {"message":"GitHub is down"}' }),
      want: { text: 'Save failed: GitHub is down', failed: true, repoUrl: '' },
    },
    { event: event('other'), want: null },
    { event: event('synced', { projectId: 'p2' }), want: null },
    { event: null, want: null },
  ])('$event.state', ({ event, want }) => {
    expect(githubLine(event, 'p1')).toEqual(want);
  });
});

describe("a server's message", () => {
  it.each([
    ['500: {"message":"GitHub is down"}', 'GitHub is down'],
    ['401: {"message":"Bad credentials","documentation_url":"https://docs.github.com/rest"}', 'Bad credentials'],
    ['403: nope', '403: nope'],
    ['422: {"errors":[]}', '422: {"errors":[]}'],
    ['500: {"message":"cut short…', '500: {"message":"cut short…'],
    ['git push failed', 'git push failed'],
  ])('%s', (text, want) => expect(serverMessage(text)).toBe(want));
});
