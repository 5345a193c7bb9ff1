// Texts the layout cuts with an ellipsis can still be read whole, and the
// Admin view's scroller is reached by keyboard, in small windows and at 200 %
// zoom (the page's own pixels halved).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { withPage } from '../lib/fake_page.mjs';
import { ADA, everything } from '../lib/screens.mjs';
import { RISER } from '../lib/fixtures.mjs';

const AXE = await readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const LONG = 'Pebble Habit Tracker and Daily Journal Pro';
const DEEP = 'TalloxApp/Features/Settings/Notifications/NotificationPreferencesView.swift';

const backend = () =>
  everything()
    .on('current_user', { ...ADA, email: 'rosalind.franklin.longer.address@example-university.org' })
    .on('market_movers', [{ ...RISER, name: LONG, developer: LONG }])
    .on('list_code', [{ name: DEEP.split('/').at(-1), path: DEEP, is_dir: false, children: [] }]);

// Each element cut by an ellipsis whose whole text neither it nor an
// ancestor offers as a title.
const cutWithoutTitle = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('body *')]
      .filter((el) => getComputedStyle(el).textOverflow === 'ellipsis' && el.scrollWidth > el.clientWidth)
      .filter((el) => {
        const text = el.textContent.trim();
        for (let at = el; at; at = at.parentElement) if (at.title?.includes(text)) return false;
        return true;
      })
      .map((el) => el.textContent.trim()),
  );

const sidebar = (page) => page.getByTestId('sidebar');
const SCREENS = [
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
      await sidebar(page).getByTestId('sidebar-projects').getByRole('button', { name: 'Notes Flow' }).click();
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
