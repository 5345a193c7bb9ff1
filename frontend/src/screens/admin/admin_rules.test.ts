import { describe, expect, it } from 'vitest';
import { categories, shownTime, tiles, toCard } from './admin_rules';

describe('usage numbers', () => {
  it('reads each tile in order, 0 when missing or not a number', () => {
    expect(tiles({ users_total: 12, users_last_7d: '3', projects_total: 4, feedback_total: 9 })).toEqual([
      { label: 'Users (total)', value: 12 },
      { label: 'New users · 7d', value: 0 },
      { label: 'New users · 30d', value: 0 },
      { label: 'Active projects', value: 4 },
      { label: 'Feedback · 7d', value: 0 },
      { label: 'Feedback · total', value: 9 },
    ]);
    expect(tiles(null).map((t) => t.value)).toEqual([0, 0, 0, 0, 0, 0]);
  });

  it.each([
    {
      metrics: { feedback_by_category: { praise: 2, bug: 5, idea: 'x' } },
      want: [
        ['praise', 2],
        ['bug', 5],
        ['idea', 0],
      ],
    },
    { metrics: { feedback_by_category: [] }, want: [] },
    { metrics: {}, want: [] },
  ])('categories of $metrics', ({ metrics, want }) => {
    expect(categories(metrics)).toEqual(want);
  });
});

it.each([
  ['2026-12-14T10:20:30.123456+00:00', '2026-12-14 10:20:30'],
  ['2026-12-14T10:20:30+00:00', '2026-12-14 10:20:30+00:00'],
  ['2026-12-14 10:20:30', '2026-12-14 10:20:30'],
  ['', ''],
])('%s shows as %s', (createdAt, want) => {
  expect(shownTime(createdAt)).toBe(want);
});

describe('feedback cards', () => {
  it('fills the defaults and leaves absent footer parts out', () => {
    expect(
      toCard({ id: 3, message: '<img src=x onerror=alert(1)>', created_at: '2026-12-14T10:20:30.5Z', attachments: [] }),
    ).toEqual({
      id: '3',
      category: 'other',
      source: 'app',
      time: '2026-12-14 10:20:30',
      message: '<img src=x onerror=alert(1)>',
      images: [],
      footer: [],
    });
  });

  it('shows images and untyped files only, and every footer part present', () => {
    const card = toCard({
      id: 'f1',
      category: 'bug',
      source: 'landing',
      email: 'ada@example.com',
      app_version: '0.1.53',
      platform: 'macos',
      attachments: [
        { url: 'https://s/a.png', mime: 'image/png', name: 'a.png' },
        { url: 'https://s/b.pdf', mime: 'application/pdf', name: 'b.pdf' },
        { url: 'https://s/c', mime: '', name: 'c' },
        { url: '', mime: 'image/png', name: 'no-address.png' },
      ],
    });
    expect(card.images.map((a) => a.name)).toEqual(['a.png', 'c']);
    expect(card.footer).toEqual(['📧 ada@example.com', 'v0.1.53', 'macos']);
    expect([card.category, card.source]).toEqual(['bug', 'landing']);
  });
});
