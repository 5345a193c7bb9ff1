import { describe, expect, it } from 'vitest';
import { avatarUrl, initial, localPart, syncText } from './frame_rules';

describe('sidebar texts', () => {
  it.each([
    ['off', null],
    ['pending', 'Not backed up'],
    ['syncing', 'Backing up…'],
    ['synced', 'Backed up'],
    ['error', 'Backup failed — tap Sync'],
  ] as const)('sync state %s', (state, want) => {
    expect(syncText(state)).toBe(want);
  });

  it.each([
    { meta: { avatar_url: 'https://a/1.png', picture: 'https://p/2.png' }, want: 'https://a/1.png' },
    { meta: { avatar_url: '', picture: 'https://p/2.png' }, want: 'https://p/2.png' },
    { meta: { avatar_url: '', picture: '' }, want: '' },
    { meta: undefined, want: '' },
  ])('avatar of $meta', ({ meta, want }) => {
    expect(avatarUrl({ id: 'u', email: 'a@b.c', user_metadata: meta })).toBe(want);
  });

  it.each([
    ['ada@example.com', 'A', 'ada'],
    ['', '', ''],
    ['noat', 'N', 'noat'],
  ])('%s', (email, letter, local) => {
    expect(initial(email)).toBe(letter);
    expect(localPart(email)).toBe(local);
  });
});
