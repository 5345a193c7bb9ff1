// Texts the layout cuts (an ellipsis, a clamp on lines) can still be read
// whole, and the Admin view's scroller is reached by keyboard, in small
// windows and at 200 % zoom (the page's own pixels halved).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { withPage } from '../lib/fake_page.mjs';
import { ADA, PROJECT, everything } from '../lib/screens.mjs';
import { REVIEW, RISER, app } from '../lib/fixtures.mjs';

const AXE = await readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const LONG = 'Pebble Habit Tracker and Daily Journal Pro';
const DEEP = 'TalloxApp/Features/Settings/Notifications/NotificationPreferencesView.swift';
// Too long for a whole line of the main view in either window.
const LINE = 'Streaks, notes and gentle reminders for every habit you keep, all of them in one calm place';
const DEVICE = 'iPhone 16 Pro Max on the second desk by the window';
const NAME = `${LONG} for Busy Mornings and Quiet Evenings`;

const backend = () =>
  everything()
    .on('current_user', { ...ADA, email: 'rosalind.franklin.longer.address@example-university.org' })
    .on('market_movers', [{ ...RISER, name: LONG, developer: LONG }])
    .on('list_code', [{ name: DEEP.split('/').at(-1), path: DEEP, is_dir: false, children: [] }])
    .on('list_projects', [PROJECT, { ...PROJECT, id: 'habits-2', name: NAME }])
    .on('list_simulators', [{ udid: 'A', name: DEVICE, booted: true, isDevice: false }])
    .on('app_reviews', [
      { ...REVIEW, title: LINE, content: [LINE, LINE, LINE, LINE].join(' ') },
      { ...REVIEW, title: `${LONG}: ${LINE}` },
    ])
    .on('app_lookup', ({ id }) => app(id, 'Calm Days', { developer: LINE, seller: LINE }))
    .on('get_posts', [
      { headline: LINE, caption: 'Day one' },
      { headline: `${LONG}: ${LINE}`, caption: 'Day two' },
    ])
    .on('forum_list', {
      posts: [
        {
          id: 'p1',
          user_id: 'u2',
          author: 'bob',
          kind: 'bug',
          title: LINE,
          body: 'Steps',
          status: 'open',
          votes: 1,
          created_at: '2026-01-01T00:00:00+00:00',
        },
      ],
      votedIds: [],
    });

// Whether the layout cuts `el`: an ellipsis that hides the end of its line, or
// a clamp that hides its last lines. Run in the page.
const IS_CUT = `(el) => {
  const style = getComputedStyle(el);
  return (
    (style.textOverflow === 'ellipsis' && el.scrollWidth > el.clientWidth) ||
    (style.webkitLineClamp !== 'none' && el.scrollHeight > el.clientHeight)
  );
}`;

// Each cut element whose whole text neither it nor an ancestor offers as a
// title.
const cutWithoutTitle = (page) =>
  page.evaluate(
    (isCut) =>
      [...document.querySelectorAll('body *')]
        .filter((0, eval)(isCut))
        .filter((el) => {
          const text = el.textContent.trim();
          for (let at = el; at; at = at.parentElement) if (at.title?.includes(text)) return false;
          return true;
        })
        .map((el) => el.textContent.trim()),
    IS_CUT,
  );

const sidebar = (page) => page.getByTestId('sidebar');
const notesFlow = (page) =>
  sidebar(page).getByTestId('sidebar-projects').getByRole('button', { name: 'Notes Flow' }).click();
const SCREENS = [
  [
    'Home',
    async (page) => {
      await sidebar(page).getByRole('button', { name: 'Home' }).click();
      await page.getByTestId('project-card').filter({ hasText: NAME }).waitFor();
    },
  ],
  [
    'Project name and device bar',
    async (page) => {
      await sidebar(page).getByTestId('sidebar-projects').getByRole('button', { name: NAME }).click();
      await page.getByTestId('project-name').filter({ hasText: NAME }).waitFor();
      await page.getByTestId('device-select').filter({ hasText: DEVICE }).waitFor();
    },
  ],
  [
    'Live tab',
    async (page) => {
      await notesFlow(page);
      await page.getByRole('tab', { name: 'Live' }).click();
      await page.getByTestId('review').last().waitFor();
    },
  ],
  [
    'Social feed',
    async (page) => {
      await notesFlow(page);
      await page.getByRole('tab', { name: 'Brand' }).click();
      await page.getByTestId('plan-line').last().waitFor();
    },
  ],
  [
    'Forum list',
    async (page) => {
      await sidebar(page).getByRole('button', { name: 'Forum' }).click();
      await page.getByTestId('post-row').filter({ hasText: LINE }).waitFor();
    },
  ],
  [
    'Market detail',
    async (page) => {
      await sidebar(page).getByRole('button', { name: 'Market' }).click();
      await page.getByRole('button', { name: 'Charts' }).click();
      await page.getByTestId('app-row').first().click();
      await page.getByTestId('detail').getByTestId('review').last().waitFor();
    },
  ],
  [
    'Market movers',
    async (page) => {
      await sidebar(page).getByRole('button', { name: 'Market' }).click();
      await page.getByRole('button', { name: 'Movers' }).click();
      await page.getByTestId('movers').getByText(LONG).first().waitFor();
    },
  ],
  [
    'Settings account',
    async (page) => {
      await sidebar(page).getByRole('button', { name: 'Settings' }).click();
      await page
        .getByTestId('account')
        .getByText(/rosalind/)
        .waitFor();
    },
  ],
  [
    'Code tab',
    async (page) => {
      await notesFlow(page);
      await page.getByRole('tab', { name: 'Code' }).click();
      await page.getByTestId('code-tree').getByRole('button').first().click();
      await page.getByTestId('code-path').filter({ hasText: DEEP }).waitFor();
    },
  ],
];

for (const [size, viewport] of [
  ['800 × 600', { width: 800, height: 600 }],
  ['200 % zoom', { width: 590, height: 410 }],
]) {
  test(`at ${size} every cut text offers its whole value`, async () => {
    await withPage({ backend: backend() }, async ({ page }) => {
      await page.setViewportSize(viewport);
      for (const [screen, reach] of SCREENS) {
        await reach(page);
        assert.deepEqual(await cutWithoutTitle(page), [], screen);
      }
      // The Code tab (the last) leaves its editor most of the width.
      const [editor, main] = await Promise.all(
        ['code', 'main'].map((id) => page.getByTestId(id).evaluate((el) => el.clientWidth)),
      );
      const text = await page
        .getByTestId('code')
        .locator('textarea')
        .evaluate((el) => el.clientWidth);
      assert.ok(text >= editor / 2, `the editor is ${text} of ${editor} px (main ${main})`);
      assert.ok((await page.getByTestId('code-path').evaluate((el) => el.clientWidth)) > 0, 'the file path has room');
    });
  });
}

// The keyboard's turn at each cut text. Tabs once round the page and, at each
// stop, notes which cut texts show their whole value (the title) in some
// element that is visible, inside the window and clipped by nothing, while
// focus is on the control nearest the text: the one holding it, else the
// first the text's ancestors hold (the e-mail's card, the path's editor).
// Answers the whole values that never showed so, and the cut texts whose box
// changed size on the way (the layout moved under the keyboard).
async function keyboardWalk(page) {
  const cut = await page.evaluate((isCut) => {
    for (const el of document.querySelectorAll('[data-walk-cut], [data-walk-seen]')) {
      delete el.dataset.walkCut;
      delete el.dataset.walkSeen;
    }
    const found = [...document.querySelectorAll('body *')].filter((0, eval)(isCut));
    for (const el of found) el.dataset.walkCut = `${el.offsetWidth}x${el.offsetHeight}`;
    document.activeElement?.blur();
    return found.length;
  }, IS_CUT);
  assert.ok(cut > 0, 'the screen has cut texts');
  const read = new Set();
  const resized = new Set();
  for (let presses = 0; presses < 300; presses++) {
    await page.keyboard.press('Tab');
    const stop = await page.evaluate(async () => {
      const focus = document.activeElement;
      // Focus left the page for the browser's own controls.
      if (!focus || focus === document.body) return { seen: false, read: [], resized: [] };
      if (focus.dataset.walkSeen !== undefined) return { seen: true, read: [], resized: [] };
      focus.dataset.walkSeen = '';
      const finite = document.getAnimations().filter((a) => a.effect.getComputedTiming().iterations !== Infinity);
      await Promise.all(finite.map((a) => a.finished));

      const CONTROL =
        'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), ' +
        'textarea:not([disabled]), summary, [tabindex]:not([tabindex="-1"])';
      const nearest = (el) => {
        for (let at = el; at; at = at.parentElement) if (at.matches(CONTROL) || at.querySelector(CONTROL)) return at;
        return null;
      };
      const whole = (el) => {
        const text = el.textContent.trim();
        for (let at = el; at; at = at.parentElement) if (at.title?.includes(text)) return at.title;
        return text;
      };
      const cutInside = (el) =>
        [el, ...el.querySelectorAll('*')].some((e) => e.scrollWidth > e.clientWidth || e.scrollHeight > e.clientHeight);
      const within = (r, box) =>
        r.left >= box.left && r.top >= box.top && r.right <= box.right && r.bottom <= box.bottom;
      const clipped = (el, r) => {
        for (let at = el.parentElement; at && at !== document.body; at = at.parentElement)
          if (getComputedStyle(at).overflow !== 'visible' && !within(r, at.getBoundingClientRect())) return true;
        return false;
      };
      const window = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
      const shownWhole = (text) =>
        [...document.querySelectorAll('body *')].some((el) => {
          if (el.textContent.trim() !== text) return false;
          const r = el.getBoundingClientRect();
          return (
            el.checkVisibility({ opacityProperty: true, visibilityProperty: true }) &&
            r.width > 0 &&
            within(r, window) &&
            !cutInside(el) &&
            !clipped(el, r)
          );
        });
      const cut = [...document.querySelectorAll('[data-walk-cut]')];
      return {
        seen: false,
        read: cut.flatMap((el, at) => (nearest(el)?.contains(focus) && shownWhole(whole(el)) ? [at] : [])),
        resized: cut.filter((el) => el.dataset.walkCut !== `${el.offsetWidth}x${el.offsetHeight}`).map(whole),
      };
    });
    if (stop.seen) break;
    for (const at of stop.read) read.add(at);
    for (const text of stop.resized) resized.add(text);
  }
  const unread = await page.evaluate(
    (read) =>
      [...document.querySelectorAll('[data-walk-cut]')]
        .filter((_, at) => !read.includes(at))
        .map((el) => el.title || el.textContent.trim()),
    [...read],
  );
  return { unread, resized: [...resized] };
}

// Besides the screens above: a chart row whose name the Market list cuts,
// and the path's folders, whose nesting leaves the tree too little width for
// the file's name.
const WALK_SCREENS = [
  ...SCREENS,
  [
    'Market charts',
    async (page) => {
      await sidebar(page).getByRole('button', { name: 'Market' }).click();
      await page.getByRole('button', { name: 'Charts' }).click();
      await page.getByTestId('app-row').filter({ hasText: LONG }).waitFor();
    },
  ],
];
const folders = (names, at = []) => {
  const [name, ...rest] = names;
  const path = [...at, name].join('/');
  return [{ name, path, is_dir: rest.length > 0, children: rest.length ? folders(rest, [...at, name]) : [] }];
};
const walkBackend = () =>
  backend()
    .on('list_code', folders(DEEP.split('/')))
    .on('app_chart', [
      { id: 5, name: LONG, developer: LONG, icon: '', rating: 4.5, ratingCount: 9, price: '', genre: 'Games' },
    ]);

// The tree sits beside the editor only in a wider window, where its folders
// cut the file's name.
const CODE_TAB = SCREENS.filter(([screen]) => screen === 'Code tab');
for (const [size, viewport, screens] of [
  ['800 × 600', { width: 800, height: 600 }, WALK_SCREENS],
  ['200 % zoom', { width: 590, height: 410 }, WALK_SCREENS],
  ['1000 × 700', { width: 1000, height: 700 }, CODE_TAB],
]) {
  test(`at ${size} every cut text shows whole while the keyboard is on its control`, async () => {
    await withPage({ backend: walkBackend() }, async ({ page }) => {
      await page.setViewportSize(viewport);
      for (const [screen, reach] of screens) {
        await reach(page);
        const { unread, resized } = await keyboardWalk(page);
        assert.deepEqual(unread, [], `${screen}: never shown whole by keyboard`);
        assert.deepEqual(resized, [], `${screen}: resized while shown`);
      }
    });
  });
}

test('at 200 % zoom the Admin view scrolls by keyboard and has no serious axe violation', async () => {
  await withPage({ backend: backend() }, async ({ page }) => {
    await page.setViewportSize({ width: 590, height: 410 });
    await sidebar(page).getByRole('button', { name: 'Admin' }).click();
    await page.getByTestId('feedback-row').waitFor();
    const violations = await page.evaluate(async (source) => {
      (0, eval)(source);
      const result = await window.axe.run(document, { resultTypes: ['violations'] });
      return result.violations
        .filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => `${v.id} at ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
    }, AXE);
    assert.deepEqual(violations, []);
    const region = page.getByRole('region', { name: 'Admin' });
    await region.focus();
    await page.keyboard.press('End');
    await page.waitForFunction(() => {
      const el = document.querySelector('[role=region][tabindex="0"]');
      return el.scrollTop > 0;
    });
  });
});
