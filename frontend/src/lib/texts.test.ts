import { describe, expect, it } from 'vitest';
import * as texts from './texts';

// Texts composed from a value: the value lands in the right place, with the
// right plural.
describe('composed texts', () => {
  it.each([
    [0, 'Database ready — applied your schema to Supabase (0 statements) and wired the app to it.'],
    [1, 'Database ready — applied your schema to Supabase (1 statement) and wired the app to it.'],
    [7, 'Database ready — applied your schema to Supabase (7 statements) and wired the app to it.'],
  ])('database ready with %i statements', (n, want) => {
    expect(texts.databaseReady(n)).toBe(want);
  });
});

describe('composed texts of the Brand tab and the studio', () => {
  it.each([
    [texts.generatingImages(2, 6), 'Generating images… 2/6'],
    [texts.planDay(0), 'Day 1'],
    [texts.backgroundLabel('#0b1220'), 'Background #0b1220'],
    [
      texts.shotsNotShown(['shot-5.png', 'shot-6.png']),
      'Too large to load together, not shown: shot-5.png, shot-6.png',
    ],
  ])('%s', (got, want) => expect(got).toBe(want));
});

// A refusal or a failed read: what was not done, then the backend's reason.
describe('texts of what was not done', () => {
  const why = 'Permission denied';
  it.each([
    [texts.valueNotSaved('API_URL', why), "Couldn't save the value API_URL: Permission denied"],
    [texts.valueNotRemoved('API_URL', why), "Couldn't remove the value API_URL: Permission denied"],
    [texts.valuesNotRead(why), "Couldn't read the environment variables: Permission denied"],
    [texts.copyNotSaved(why), "Couldn't save the App Store copy: Permission denied"],
    [texts.permissionsNotSaved(why), "Couldn't save the permission descriptions: Permission denied"],
    [texts.logNotCleared('console', why), "Couldn't clear the console log: Permission denied"],
    [texts.logNotCleared('build', why), "Couldn't clear the build log: Permission denied"],
    [texts.deviceTeamNotSaved(why), "Couldn't save the device signing team: Permission denied"],
    [texts.setupNotSaved(why), "Couldn't save the Apple setup: Permission denied"],
    [texts.keyNotSaved(why), "Couldn't save the App Store API key: Permission denied"],
    [
      texts.signOutFailed('ada@example.com', why),
      "Couldn't sign out — you're still signed in as ada@example.com: Permission denied",
    ],
    [texts.signOutFailed('', why), "Couldn't sign out — you're still signed in: Permission denied"],
  ])('%s', (got, want) => expect(got).toBe(want));
});
