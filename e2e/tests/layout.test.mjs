// What a person sees where things appear: nothing out of view, covered,
// clipped, broken or jumping, at the usual window size and at the minimum.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBackend, withPage } from '../lib/fake_page.mjs';
import { dataUrl, solidPng } from '../lib/png.mjs';

const P = 'notes-1';
const PROJECT = { id: P, name: 'Notes Flow', bundle_id: 'com.example.notes', created_at: 1 };
const ADA = { id: 'u1', email: 'ada@example.com', user_metadata: { avatar_url: '', picture: '' } };
const SIZES = [
  { width: 1180, height: 820 },
  { width: 1100, height: 720 },
];

function projectBackend() {
  return new FakeBackend()
    .on('list_projects', [PROJECT])
    .on('get_env', [])
    .on('get_app_icon', '')
    .on('github_status', null)
    .on('distribution_checklist', [])
    .on('get_distribution', { version: '1.0', build: 1, permissions: [] })
    .on('get_aso', {});
}

async function openTab(page, name) {
  await page.getByTestId('sidebar-projects').getByRole('button', { name: 'Notes Flow' }).click();
  await page.getByRole('tab', { name }).click();
}

// Whether the element's box lies inside the window.
const inWindow = (locator) =>
  locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= window.innerHeight && r.left >= 0 && r.right <= window.innerWidth;
  });

const overlap = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

describe('layout', () => {
  for (const size of SIZES) {
    test(`the GitHub device code is brought into view at ${size.width} × ${size.height}`, async () => {
      const backend = projectBackend().on('github_start_device', {
        device_code: 'd',
        user_code: 'ABCD-1234',
        verification_uri: 'https://github.com/login/device',
        interval: 5,
      });
      backend.defer('github_finish_device');
      await withPage({ backend }, async ({ page }) => {
        await page.setViewportSize(size);
        await openTab(page, 'Config');
        await page.getByTestId('github').getByRole('button', { name: 'Connect GitHub' }).click();
        const code = page.getByTestId('user-code');
        await code.filter({ hasText: 'ABCD-1234' }).waitFor();
        await page.waitForFunction(() => {
          const r = document.querySelector('[data-testid=user-code]').getBoundingClientRect();
          return r.top >= 0 && r.bottom <= window.innerHeight;
        });
        assert.equal(await inWindow(code), true);
      });
    });
  }

  test('an avatar that fails to load shows the initial in the sidebar and on the account card', async () => {
    // The test browser lets no request leave the machine, so the address fails as a 404 would.
    const user = { ...ADA, user_metadata: { avatar_url: 'https://avatars.example/ada?d=404', picture: '' } };
    const backend = new FakeBackend()
      .on('current_user', user)
      .on('check_admin', false)
      .on('sync', {})
      .on('system_check', []);
    await withPage({ backend }, async ({ page }) => {
      const sidebar = page.getByTestId('sidebar');
      await sidebar.getByTestId('avatar-initial').filter({ hasText: /^A$/ }).waitFor();
      assert.equal(await page.getByTestId('avatar').count(), 0);
      await sidebar.getByTestId('account-button').click();
      await page.getByTestId('account').getByTestId('avatar-initial').filter({ hasText: /^A$/ }).waitFor();
      assert.equal(
        await page.locator('img').evaluateAll((imgs) => imgs.filter((i) => i.complete && i.naturalWidth === 0).length),
        0,
      );
    });
  });

  test('the error toast covers neither "New post" nor "Feedback" and the update banner clears it', async () => {
    const long = 'The vote could not be counted. '.repeat(8);
    const backend = new FakeBackend()
      .on('current_user', ADA)
      .on('check_admin', false)
      .on('sync', {})
      .on('forum_list', {
        posts: [
          {
            id: 'p1',
            user_id: 'u2',
            author: 'bob',
            kind: 'bug',
            title: 'Crash',
            body: '',
            status: 'open',
            votes: 1,
            created_at: '2026-01-01T00:00:00+00:00',
          },
        ],
        votedIds: [],
      })
      .fail('forum_vote', long)
      .fail('create_project', long);
    await withPage({ backend }, async ({ page, emit }) => {
      await emit('tallox-update', '0.2.0');
      const toast = page.getByTestId('toast');
      const banner = page.getByTestId('update-banner');

      await page.getByTestId('sidebar').getByRole('button', { name: 'Forum' }).click();
      await page.getByTestId('vote').click();
      await toast.waitFor();
      const newPost = page.getByRole('button', { name: 'New post' });
      await page.waitForFunction(() => {
        const t = document.querySelector('[data-testid=toast]').getBoundingClientRect();
        const b = [...document.querySelectorAll('button')]
          .find((e) => e.textContent.trim() === 'New post')
          .getBoundingClientRect();
        const u = document.querySelector('[data-testid=update-banner]').getBoundingClientRect();
        return b.bottom <= u.top && u.bottom <= t.top;
      });
      for (const [a, b] of [
        [toast, newPost],
        [toast, banner],
        [banner, newPost],
      ]) {
        assert.equal(overlap(await a.boundingBox(), await b.boundingBox()), false);
      }
      // Reached while the toast shows.
      await newPost.click();
      await page.getByTestId('new-post').waitFor();
      await page.keyboard.press('Escape');

      await page.getByTestId('sidebar').getByRole('button', { name: 'Home' }).click();
      const feedback = page.getByRole('button', { name: 'Feedback' });
      await feedback.waitFor();
      assert.equal(overlap(await toast.boundingBox(), await feedback.boundingBox()), false);

      // Dismissed, the buttons go back to their corner.
      await toast.getByRole('button', { name: 'Dismiss' }).click();
      await toast.waitFor({ state: 'detached' });
      const corner = await feedback.boundingBox();
      assert.equal(Math.round(page.viewportSize().height - (corner.y + corner.height)), 24);
    });
  });

  test("at 200 % zoom the open project's name reads whole, with the tabs below it", async () => {
    await withPage({ backend: projectBackend() }, async ({ page }) => {
      await page.setViewportSize({ width: 590, height: 410 });
      await openTab(page, 'Ship');
      const name = page.getByTestId('project-name');
      assert.equal(await name.evaluate((el) => el.scrollWidth <= el.clientWidth), true, 'the name is not cut');
      const tabs = await page.getByRole('tablist').boundingBox();
      assert.ok(tabs.y >= (await name.boundingBox()).y + 1, 'the tabs moved below the name');
    });
  });

  test('at 800 × 600 the last post scrolls clear of "New post"', async () => {
    const posts = Array.from({ length: 12 }, (_, i) => ({
      id: `p${i}`,
      user_id: 'u2',
      author: 'bob',
      kind: 'bug',
      title: `Post ${i}`,
      body: 'Steps to see it',
      status: 'open',
      votes: 12 - i,
      created_at: '2026-01-01T00:00:00+00:00',
    }));
    const backend = new FakeBackend()
      .on('current_user', ADA)
      .on('check_admin', false)
      .on('sync', {})
      .on('forum_list', { posts, votedIds: [] });
    await withPage({ backend }, async ({ page }) => {
      await page.setViewportSize({ width: 800, height: 600 });
      await page.getByTestId('sidebar').getByRole('button', { name: 'Forum' }).click();
      const last = page.getByTestId('post-row').last();
      await last.waitFor();
      await last.evaluate((el) => el.closest('.overflow-y-auto').scrollTo(0, 1e6));
      const newPost = await page.getByRole('button', { name: 'New post' }).boundingBox();
      assert.equal(overlap(await last.boundingBox(), newPost), false);
    });
  });

  test("the studio's export note keeps the shots where they were", async () => {
    const folder = `/Users/ada/Library/Application Support/com.norvadyn.tallox/projects/${P}/screenshots`;
    const png = dataUrl(solidPng(118, 256, [30, 90, 160]));
    const backend = projectBackend()
      .on('detect_permissions', [])
      .on('list_shots', [{ name: 'shot-1.png', src: png, caption: 'Plan', width: 118, height: 256 }])
      .on('save_shots', folder);
    await withPage({ backend }, async ({ page }) => {
      await openTab(page, 'Ship');
      await page.getByRole('button', { name: 'Open studio' }).click();
      const studio = page.getByTestId('studio');
      const card = studio.getByTestId('shot');
      await studio.locator('[data-loaded="true"]').waitFor();
      const before = await card.boundingBox();
      await studio.getByRole('button', { name: 'Export' }).click();
      const note = studio.getByTestId('studio-note');
      await note.filter({ hasText: `Exported 1 screenshot to ${folder}` }).waitFor();
      assert.deepEqual(await card.boundingBox(), before);
      assert.equal(await note.evaluate((el) => el.scrollWidth <= el.clientWidth), true, 'the folder is shown whole');
    });
  });

  test('a long permission description is shown whole', async () => {
    const description =
      'Tallox Notes uses the camera to scan receipts and documents you choose, so they can be attached to a note and read back later.';
    const backend = projectBackend().on('detect_permissions', [
      { key: 'NSCameraUsageDescription', label: 'Camera', description },
    ]);
    await withPage({ backend }, async ({ page }) => {
      await openTab(page, 'Ship');
      const field = page.getByTestId('permission').getByRole('textbox');
      await page.waitForFunction(
        (d) => document.querySelector('[data-testid=permission] textarea')?.value === d,
        description,
      );
      const fits = await field.evaluate((el) => el.scrollHeight <= el.clientHeight && el.scrollWidth <= el.clientWidth);
      assert.equal(fits, true);
      assert.ok((await field.boundingBox()).height > 40, 'the field grew past one line');
    });
  });

  test('the code editor scrolls long lines sideways instead of wrapping them', async () => {
    const line = `        let formatter = ${'DateFormatter().string(from: Date()) + '.repeat(12)}""`;
    const backend = new FakeBackend()
      .on('list_projects', [PROJECT])
      .on('list_code', [{ name: 'App.swift', path: 'App.swift', is_dir: false, children: [] }])
      .on('read_code_file', `struct A {\n${line}\n}\n`);
    await withPage({ backend }, async ({ page }) => {
      await openTab(page, 'Code');
      await page.getByTestId('code-tree').getByText('App.swift').click();
      const editor = page.getByTestId('editor');
      await page.waitForFunction(() => document.querySelector('[data-testid=editor]')?.value.startsWith('struct A'));
      // Unwrapped, the long line runs past the right edge and the box scrolls sideways.
      assert.equal(await editor.evaluate((el) => el.scrollWidth > el.clientWidth), true);
      await editor.evaluate((el) => (el.scrollLeft = el.scrollWidth));
      assert.ok((await editor.evaluate((el) => el.scrollLeft)) > 0);
    });
  });
});
