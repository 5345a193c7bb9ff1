// The Live and Code tabs of a project on the built page with a scripted backend.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBackend, withPage } from '../lib/fake_page.mjs';
import { screenshot } from '../lib/browser.mjs';

const P = 'notes-flow';
const PROJECT = { id: P, name: 'Notes Flow', bundle_id: 'com.example.notes', created_at: 1 };
const APP = {
  id: 6_447_000_001,
  name: 'Notes Flow',
  icon: 'https://img.example/icon.png',
  rating: 4.56,
  ratingCount: 1234,
  url: 'https://apps.apple.com/us/app/id6447000001',
};
const REVIEWS = [
  { author: 'kim', title: 'Love it <b>so</b> much', content: 'Line one\nLine two', rating: 7 },
  { author: 'lee', title: 'Meh', content: 'ok', rating: 2 },
];

function backendWith(projects = [PROJECT]) {
  return new FakeBackend().on('list_projects', projects);
}

async function openTab(page, tab, name = 'Notes Flow') {
  await page.getByTestId('sidebar').getByRole('button', { name }).click();
  await page.getByRole('tab', { name: tab }).click();
}

describe('Live', () => {
  test('the app card and reviews as text; the entry is kept until Refresh', async () => {
    const backend = backendWith().on('app_lookup_by_bundle', APP).on('app_reviews', REVIEWS);
    await withPage({ backend }, async ({ page, opened }) => {
      await openTab(page, 'Live');
      const card = page.getByTestId('live-app');
      await card.waitFor();
      assert.match(await card.innerText(), /Notes Flow\s+4\.6\s*1\.2K ratings/);
      const reviews = page.getByTestId('review');
      assert.equal(await reviews.count(), 2);
      assert.deepEqual(
        await reviews
          .locator('[data-stars]')
          .evaluateAll((els) => els.map((e) => [e.dataset.stars, e.querySelectorAll('svg').length])),
        [
          ['5', 5],
          ['2', 2],
        ],
      );
      assert.match(await reviews.nth(0).innerText(), /Love it <b>so<\/b> much\s+kim\s+Line one\nLine two/);
      await card.getByRole('button', { name: 'App Store' }).click();
      assert.deepEqual(opened, [APP.url]);
      assert.deepEqual(backend.callsOf('app_lookup_by_bundle'), [{ bundleId: 'com.example.notes', country: 'us' }]);
      assert.deepEqual(backend.callsOf('app_reviews'), [{ id: APP.id, country: 'us' }]);
      await screenshot(page, 'live');

      await page.getByRole('tab', { name: 'Build' }).click();
      await page.getByRole('tab', { name: 'Live' }).click();
      await card.waitFor();
      assert.equal(backend.callsOf('app_lookup_by_bundle').length, 1);
      await page.getByRole('button', { name: 'Refresh' }).click();
      await backend.waitFor('app_lookup_by_bundle', 2);
    });
  });

  test('a failed lookup stays until Refresh; failed reviews read "No reviews yet."; no app reads "Not on the App Store yet"', async () => {
    const backend = backendWith().fail('app_lookup_by_bundle', 'App Store lookup failed: 503');
    await withPage({ backend }, async ({ page }) => {
      await openTab(page, 'Live');
      await page.getByTestId('live-error').filter({ hasText: 'App Store lookup failed: 503' }).waitFor();
      await page.getByRole('tab', { name: 'Code' }).click();
      await page.getByRole('tab', { name: 'Live' }).click();
      await page.getByTestId('live-error').waitFor();
      assert.equal(backend.callsOf('app_lookup_by_bundle').length, 1);

      backend.on('app_lookup_by_bundle', { ...APP, rating: 0, ratingCount: 0 }).fail('app_reviews', 'reviews failed');
      await page.getByRole('button', { name: 'Refresh' }).click();
      await page.getByText('No reviews yet.').waitFor();
      assert.match(await page.getByTestId('live-app').innerText(), /—\s*no ratings yet/);

      backend.on('app_lookup_by_bundle', null);
      await page.getByRole('button', { name: 'Refresh' }).click();
      await page.getByTestId('not-live').getByText('Not on the App Store yet').waitFor();
    });
  });

  test('a project the list does not hold yet has no bundle id: Loading…, Refresh disabled, nothing sent', async () => {
    const backend = backendWith([]).on('create_project', PROJECT);
    backend.defer('plan_app');
    await withPage({ backend }, async ({ page }) => {
      await page.getByPlaceholder('Describe your iOS app idea…  (or drop an image)').fill('Notes');
      await page.getByRole('button', { name: 'Build', exact: true }).click();
      await page.getByRole('tab', { name: 'Live' }).click();
      await page.getByTestId('live').getByText('Loading…').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Refresh' }).isDisabled(), true);
      assert.equal(backend.callsOf('app_lookup_by_bundle').length, 0);
    });
  });
});

const TREE = [
  {
    name: 'TalloxApp',
    path: 'TalloxApp',
    is_dir: true,
    children: [
      { name: 'ContentView.swift', path: 'TalloxApp/ContentView.swift', is_dir: false, children: [] },
      { name: 'big.json', path: 'TalloxApp/big.json', is_dir: false, children: [] },
    ],
  },
  { name: 'README.md', path: 'README.md', is_dir: false, children: [] },
];

describe('Code', () => {
  test('opens, edits and saves a file; an unreadable one is read-only', async () => {
    const backend = backendWith()
      .on('list_code', TREE)
      .on('read_code_file', ({ path }) => {
        if (path.endsWith('big.json')) throw 'File is too large to preview.';
        return `// ${path}\n<b>not markup</b>\n`;
      })
      .on('write_code_file', null);
    await withPage({ backend }, async ({ page }) => {
      await openTab(page, 'Code');
      const code = page.getByTestId('code');
      await code.getByText('Select a file.').waitFor();
      await code.getByRole('button', { name: 'ContentView.swift' }).click();
      const editor = code.getByTestId('editor');
      await page.waitForFunction(() => document.querySelector('[data-testid=editor]')?.value.includes('not markup'));
      const save = code.getByRole('button', { name: 'Save' });
      assert.equal(await save.isDisabled(), true);
      await editor.fill('// edited\n');
      await code.getByTestId('modified').waitFor();
      await save.click();
      await code.getByTestId('modified').waitFor({ state: 'detached' });
      assert.deepEqual(backend.callsOf('write_code_file'), [
        { projectId: P, path: 'TalloxApp/ContentView.swift', content: '// edited\n' },
      ]);
      await screenshot(page, 'code');

      await code.getByRole('button', { name: 'big.json' }).click();
      await page.waitForFunction(
        () => document.querySelector('[data-testid=editor]')?.value === 'File is too large to preview.',
      );
      assert.equal(await editor.getAttribute('readonly'), '');
      assert.equal(await save.isDisabled(), true);
    });
  });

  test('a failed save keeps the modified mark and shows why', async () => {
    const backend = backendWith()
      .on('list_code', TREE)
      .on('read_code_file', 'let a = 1\n')
      .fail('write_code_file', 'Permission denied');
    await withPage({ backend }, async ({ page }) => {
      await openTab(page, 'Code');
      const code = page.getByTestId('code');
      await code.getByRole('button', { name: 'README.md' }).click();
      const editor = code.getByTestId('editor');
      await page.waitForFunction(() => document.querySelector('[data-testid=editor]')?.value === 'let a = 1\n');
      await editor.fill('let a = 2\n');
      await code.getByRole('button', { name: 'Save' }).click();
      await code.getByTestId('save-error').filter({ hasText: 'Permission denied' }).waitFor();
      await code.getByTestId('modified').waitFor();
      assert.equal(await code.getByRole('button', { name: 'Save' }).isDisabled(), false);
    });
  });

  test('an empty or failed tree says there is no code yet', async () => {
    const backend = backendWith().fail('list_code', 'boom');
    await withPage({ backend }, async ({ page }) => {
      await openTab(page, 'Code');
      await page.getByTestId('code-tree').getByText('No code yet — run a build first.').waitFor();
      assert.equal(await page.getByRole('alert').count(), 0);
    });
  });
});
