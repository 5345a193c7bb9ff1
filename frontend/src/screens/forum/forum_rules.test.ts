import { describe, expect, it } from 'vitest';
import { parseTime, toComment, toPost, type Post } from '../../lib/forum';
import { mayDelete, relativeTime, visiblePosts, voteText } from './forum_rules';

describe('time stamps', () => {
  const at = Date.UTC(2026, 11, 14, 10, 20, 30);
  it.each([
    ['2026-12-14T10:20:30+00:00', at],
    ['2026-12-14T10:20:30.123456+00:00', at + 123],
    ['2026-12-14T11:20:30.5+01:00', at + 500],
    ['2026-12-14 05:50:30-0430', at],
    ['2026-12-14T10:20:30Z', at],
    ['2026-12-14T10:20:30', at],
    ['2026-12-14T12:20:30+02', at],
    ['2026-12-14T10:20', at - 30_000],
  ])('%s', (text, want) => {
    expect(parseTime(text)).toBe(want);
  });

  it.each([
    '',
    'yesterday',
    '2026-02-31T00:00:00Z',
    '2026-13-01T00:00:00Z',
    '2026-12-14T10:20:30+01:75',
    '2026-12-14',
    1734171630,
    null,
  ])('unreadable: %s', (text) => {
    expect(parseTime(text)).toBeNaN();
  });
});

describe('relative time', () => {
  const now = 1_000_000_000_000;
  it.each([
    [0, 'now'],
    [59, 'now'],
    [60, '1m'],
    [125, '2m'],
    [3599, '59m'],
    [3600, '1h'],
    [86_399, '23h'],
    [86_400, '1d'],
    [-5000, 'now'],
  ])('%i s old reads %s', (seconds, want) => {
    expect(relativeTime(now - seconds * 1000, now)).toBe(want);
  });

  it('an unreadable time reads as missing', () => {
    expect(relativeTime(NaN, now)).toBe('—');
  });
});

it.each([
  [0, '0 votes'],
  [1, '1 vote'],
  [2, '2 votes'],
  [12, '12 votes'],
])('%i reads %s', (votes, want) => {
  expect(voteText(votes)).toBe(want);
});

describe('filter and order', () => {
  const post = (id: string, kind: string, votes: number, createdAt: number): Post => ({
    id,
    userId: 'u',
    author: 'a',
    kind,
    title: id,
    body: '',
    status: 'open',
    votes,
    createdAt,
  });
  const posts = [
    post('old-popular', 'feature', 9, 100),
    post('new-quiet', 'bug', 0, 300),
    post('tie-new', 'feature', 2, 250),
    post('tie-old', 'question', 2, 200),
    post('no-time', 'bug', 0, NaN),
  ];
  it.each([
    { kind: 'all', sort: 'top', want: ['old-popular', 'tie-new', 'tie-old', 'new-quiet', 'no-time'] },
    { kind: 'all', sort: 'new', want: ['new-quiet', 'tie-new', 'tie-old', 'old-popular', 'no-time'] },
    { kind: 'feature', sort: 'new', want: ['tie-new', 'old-popular'] },
    { kind: 'bug', sort: 'top', want: ['new-quiet', 'no-time'] },
    { kind: 'question', sort: 'top', want: ['tie-old'] },
  ] as const)('$kind by $sort', ({ kind, sort, want }) => {
    const before = posts.map((p) => p.id);
    expect(visiblePosts(posts, kind, sort).map((p) => p.id)).toEqual(want);
    expect(posts.map((p) => p.id)).toEqual(before);
  });
});

it.each([
  { owner: 'u1', user: 'u1', admin: false, want: true },
  { owner: 'u1', user: 'u2', admin: false, want: false },
  { owner: 'u1', user: 'u2', admin: true, want: true },
  { owner: '', user: null, admin: false, want: false },
  { owner: '', user: '', admin: false, want: false },
])('delete offered to $user for $owner (admin $admin)', ({ owner, user, admin, want }) => {
  expect(mayDelete(owner, user, admin)).toBe(want);
});

describe('rows', () => {
  it('converts a post row, keeping markup as plain text', () => {
    expect(
      toPost({
        id: 7,
        user_id: 'u1',
        author: '<b>ada</b>',
        kind: 'bug',
        title: 't',
        body: 'b',
        status: 'in_progress',
        votes: 3,
        created_at: '2026-12-14T10:20:30Z',
      }),
    ).toEqual({
      id: '7',
      userId: 'u1',
      author: '<b>ada</b>',
      kind: 'bug',
      title: 't',
      body: 'b',
      status: 'in_progress',
      votes: 3,
      createdAt: Date.UTC(2026, 11, 14, 10, 20, 30),
    });
  });

  it('reads a damaged row as empty fields', () => {
    expect(toPost({ votes: 'many', body: null })).toMatchObject({ id: '', body: '', status: 'open', votes: 0 });
    expect(toComment(null)).toMatchObject({ id: '', author: '', body: '' });
    expect(toComment(null).createdAt).toBeNaN();
  });
});
