// The Brand tab against tallox-headless and the fake cloud's AI function: a
// brand kit and six launch posts written by the AI, their images drawn by it
// one after another, and "Save all" leaving six PNGs in Downloads.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { screenshot } from '../lib/browser.mjs';
import { pngSize } from '../lib/png.mjs';
import { cloudPublishableKey, startFake, startStack, storeSession, waitUntil } from '../lib/stack.mjs';

// A 1 × 1 PNG, as the AI answers an image.
const IMAGE = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const KIT = {
  palette: ['#0E7C66', '#F4B942', '#1B1B1E'],
  headingFont: 'Fraunces',
  bodyFont: 'Inter',
  voice: 'Calm and <b>plain</b>',
  tagline: 'Notes that drift in with the tide',
  handle: '@TideNotes',
  profileName: 'Tide Notes',
  bio: 'Jot it down.\nLet it settle.',
};
const POSTS = Array.from({ length: 6 }, (_, i) => ({ headline: `Headline ${i + 1}`, caption: `Caption ${i + 1}` }));
const text = (value) => ({ json: { text: JSON.stringify(value) } });

describe('brand against the backend', () => {
  let cloud = null;
  let stack = null;
  before(async () => {
    cloud = await startFake('fake_cloud', {
      apikey: await cloudPublishableKey(),
      sessions: [{ user: 'user-1', access_token: 'at-e2e-brand', refresh_token: 'rt-e2e-brand' }],
      scripts: { 'ai:aso': [text(KIT), text(POSTS)], 'ai:image': Array(6).fill({ json: { image: IMAGE } }) },
    });
    stack = await startStack({
      env: { TALLOX_TEST_CLOUD: cloud.origin },
      prepare: async ({ call, home }) => {
        await call('create_project', { name: 'Tide Notes' });
        // Signed in already, with the session the fake issued.
        await storeSession(home, {
          access_token: 'at-e2e-brand',
          refresh_token: 'rt-e2e-brand',
          user: { id: 'user-1', email: 'ada@example.com', user_metadata: { avatar_url: '', picture: '' } },
        });
      },
    });
  });
  after(async () => {
    await stack?.close();
    await cloud?.stop();
  });

  test('a kit, six posts with their images, and "Save all" leaving post-1.png to post-6.png', async () => {
    const { page } = stack;
    await page.getByTestId('sidebar-projects').getByRole('button', { name: 'Tide Notes' }).click();
    await page.getByRole('tab', { name: 'Brand' }).click();
    await page.getByTestId('brand-tab').waitFor();

    await page.getByRole('button', { name: 'Generate brand kit' }).click();
    await page.getByRole('button', { name: 'Regenerate' }).waitFor();
    const kit = page.getByTestId('kit');
    assert.equal(await kit.getByTestId('tagline').textContent(), KIT.tagline);
    assert.equal(await kit.getByTestId('voice').textContent(), KIT.voice);
    assert.equal(await page.getByTestId('handle').textContent(), '@tidenotes');

    await page.getByRole('button', { name: 'Generate posts' }).click();
    await page.getByRole('button', { name: 'Regenerate posts' }).waitFor();
    await waitUntil(
      async () =>
        (await page.getByTestId('tile').evaluateAll((els) => els.map((e) => e.dataset.stored))).join() ===
        'true,true,true,true,true,true',
      { what: 'six stored images', timeout: 30_000 },
    );
    assert.equal(await page.getByTestId('post-count').textContent(), '6');

    const images = (await cloud.requests()).filter((r) => r.route === 'ai:image');
    assert.equal(images.length, 6);
    for (const request of images) assert.equal(request.auth, 'ok');

    await page.getByRole('button', { name: 'Save all' }).click();
    await page.getByTestId('saved-to').filter({ hasText: 'Saved to ' }).waitFor();
    const saved = (await page.getByTestId('saved-to').textContent()).replace(/^Saved to /, '').trim();
    assert.ok(saved.startsWith(join(stack.home, 'Downloads')), saved);
    const files = (await readdir(saved)).sort();
    assert.deepEqual(files, ['post-1.png', 'post-2.png', 'post-3.png', 'post-4.png', 'post-5.png', 'post-6.png']);
    for (const file of files)
      assert.deepEqual(pngSize(await readFile(join(saved, file))), { width: 1, height: 1 }, file);
    await screenshot(page, 'stack-brand');

    // What the backend stored reads back on the next visit.
    await stack.reopen();
    await page.getByTestId('sidebar-projects').getByRole('button', { name: 'Tide Notes' }).click();
    await page.getByRole('tab', { name: 'Brand' }).click();
    await page.getByTestId('kit').getByTestId('tagline').filter({ hasText: KIT.tagline }).waitFor();
    await page.getByTestId('tile').nth(5).waitFor();
    const log = JSON.stringify(await cloud.requests());
    assert.ok(!log.includes('at-e2e-brand'), 'the token is never logged');
  });
});
