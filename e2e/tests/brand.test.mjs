// The Brand tab and its social feed on the built page with a scripted backend.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBackend, withPage } from '../lib/fake_page.mjs';
import { screenshot } from '../lib/browser.mjs';
import { dataUrl, pngSize, solidPng } from '../lib/png.mjs';

const P = 'habits-1';
const PROJECT = { id: P, name: 'Habit Hero', bundle_id: 'com.example.habits', created_at: 1 };
const SHOT_A = dataUrl(solidPng(59, 128, [200, 40, 40]));
const SHOT_B = dataUrl(solidPng(59, 128, [40, 200, 40]));
const IMAGE = solidPng(108, 135, [10, 10, 10]).toString('base64');
const POSTS = Array.from({ length: 6 }, (_, i) => ({
  headline: `Headline ${i + 1} <b>bold</b>`,
  caption: `Caption ${i + 1}\nsecond line`,
}));

function brandBackend(over = {}) {
  const backend = new FakeBackend().on('list_projects', [PROJECT]);
  const answers = {
    get_brand: {
      palette: [],
      headingFont: 'Georgia',
      bodyFont: 'Inter',
      voice: 'calm',
      tagline: '',
      handle: '',
      profileName: '',
      bio: '',
    },
    get_app_icon: '',
    get_posts: [],
    get_post_images: {},
    list_shots: [],
    save_shots: '/home/ada/Downloads/tallox-habits-1',
    ...over,
  };
  for (const [cmd, value] of Object.entries(answers)) backend.on(cmd, value);
  return backend;
}

async function openBrand(page) {
  await page.getByTestId('sidebar-projects').getByRole('button', { name: 'Habit Hero' }).click();
  await page.getByRole('tab', { name: 'Brand' }).click();
  await page.getByTestId('brand-tab').waitFor();
}

const drawnCanvases = (page) => page.locator('[data-testid="tile"] [data-drawn="true"]');

describe('Brand tab', () => {
  test('a kit from the AI: texts as text, only real colours painted', async () => {
    const backend = brandBackend();
    const palette = [
      '#fff',
      'red; background:url(https://evil.test/x)',
      '#zz',
      '',
      '#1d4ed8',
      'rgb(1, 2, 3)',
      '#abc',
      '#123456',
      'teal',
      '#654321',
    ];
    backend.on('generate_brand', {
      palette,
      headingFont: 'Georgia',
      bodyFont: '',
      voice: 'Warm <i>and</i> direct',
      tagline: '<img src=x onerror="window.__pwned=1">Stick with it',
      handle: 'habithero',
      profileName: 'Habit Hero',
      bio: 'Line one\nLine two',
    });

    await withPage({ backend }, async ({ page }) => {
      await openBrand(page);
      await page.getByRole('button', { name: 'Generate brand kit' }).waitFor();
      assert.equal(await page.getByTestId('kit').count(), 0, 'fonts and voice alone show no kit');
      assert.equal(await page.getByTestId('handle').textContent(), '@yourapp');
      assert.equal(await page.getByTestId('profile-name').textContent(), 'Habit Hero');
      assert.equal(await page.getByTestId('bio').textContent(), "Your app's bio appears here.");
      assert.equal(await page.getByTestId('empty-tile').count(), 6);

      await page.getByPlaceholder(/Optional vibe direction/).fill('calm');
      await page.getByRole('button', { name: 'Generate brand kit' }).click();
      await page.getByRole('button', { name: 'Regenerate' }).waitFor();
      assert.deepEqual(backend.callsOf('generate_brand'), [{ projectId: P, concept: 'calm' }]);

      const kit = page.getByTestId('kit');
      assert.equal(
        await kit.getByTestId('tagline').textContent(),
        '<img src=x onerror="window.__pwned=1">Stick with it',
      );
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await kit.getByTestId('voice').textContent(), 'Warm <i>and</i> direct');
      assert.match(await kit.textContent(), /Body\s*—/);
      const swatches = await kit
        .getByTestId('swatch')
        .evaluateAll((els) => els.map((e) => [e.querySelector('span').textContent, e.firstElementChild.style.cssText]));
      assert.deepEqual(swatches, [
        ['#fff', 'background-color: rgb(255, 255, 255);'],
        ['red; background:url(https://evil.test/x)', ''],
        ['#zz', ''],
        ['', ''],
        ['#1d4ed8', 'background-color: rgb(29, 78, 216);'],
        ['rgb(1, 2, 3)', 'background-color: rgb(1, 2, 3);'],
        ['#abc', 'background-color: rgb(170, 187, 204);'],
        ['#123456', 'background-color: rgb(18, 52, 86);'],
        ['teal', 'background-color: teal;'],
        ['#654321', 'background-color: rgb(101, 67, 33);'],
      ]);
      assert.equal(await page.getByTestId('handle').textContent(), '@habithero');
      assert.equal(await page.getByTestId('bio').textContent(), 'Line one\nLine two');
      assert.match(
        await page.getByTestId('avatar').getAttribute('style'),
        /outline: white solid 2px|outline: rgb\(255, 255, 255\) solid 2px|outline: 2px solid/,
      );
      // "#fff" plus "22" is no colour, so the empty tiles keep the theme's tint.
      assert.equal(await page.getByTestId('empty-tile').first().getAttribute('style'), null);
    });
  });

  test('six posts: images one after another, a failed third, the plan, the viewer and "Save all"', async () => {
    const backend = brandBackend({
      list_shots: [
        { name: 'shot-1.png', src: SHOT_A, caption: '', width: 59, height: 128 },
        { name: 'shot-2.png', src: SHOT_B, caption: '', width: 59, height: 128 },
      ],
    });
    backend.on('generate_posts', POSTS);
    let inFlight = 0;
    let most = 0;
    backend.on('generate_post_image', async ({ index }) => {
      inFlight++;
      most = Math.max(most, inFlight);
      await new Promise((r) => setTimeout(r, 20));
      inFlight--;
      if (index === 2) throw 'Image generation failed for post 3.';
      return IMAGE;
    });

    await withPage({ backend }, async ({ page }) => {
      await openBrand(page);
      await page.getByRole('button', { name: 'Generate posts' }).click();
      await page.getByRole('button', { name: 'Regenerate posts' }).waitFor();
      assert.deepEqual(backend.callsOf('generate_posts'), [{ projectId: P, count: 6 }]);
      const images = backend.callsOf('generate_post_image');
      assert.deepEqual(
        images.map((a) => [
          a.index,
          a.headline,
          a.screenshot === SHOT_A ? 'A' : a.screenshot === SHOT_B ? 'B' : a.screenshot,
        ]),
        [
          [0, 'Headline 1 <b>bold</b>', 'A'],
          [1, 'Headline 2 <b>bold</b>', 'B'],
          [2, 'Headline 3 <b>bold</b>', 'A'],
          [3, 'Headline 4 <b>bold</b>', 'B'],
          [4, 'Headline 5 <b>bold</b>', 'A'],
          [5, 'Headline 6 <b>bold</b>', 'B'],
        ],
      );
      assert.equal(most, 1, 'one image at a time');
      assert.equal(await page.getByTestId('feed-error').textContent(), 'Image generation failed for post 3.');
      assert.deepEqual(await page.getByTestId('tile').evaluateAll((els) => els.map((e) => e.dataset.stored)), [
        'true',
        'true',
        'false',
        'true',
        'true',
        'true',
      ]);
      await drawnCanvases(page).first().waitFor();
      assert.equal(await page.getByTestId('post-count').textContent(), '6');

      const plan = await page.getByTestId('plan-line').allTextContents();
      assert.deepEqual(
        plan.map((l) => l.replace(/\s+/g, ' ').trim()),
        ['Instagram', 'TikTok', 'X', 'LinkedIn', 'Instagram', 'TikTok'].map(
          (p, i) => `Day ${i + 1} ${p} Headline ${i + 1} <b>bold</b>`,
        ),
      );

      await page.getByRole('button', { name: 'Save all' }).click();
      await page.getByTestId('saved-to').filter({ hasText: 'Saved to /home/ada/Downloads/tallox-habits-1' }).waitFor();
      const [saved] = backend.callsOf('save_shots');
      assert.deepEqual(
        saved.images.map((f) => f.name),
        ['post-1.png', 'post-2.png', 'post-3.png', 'post-4.png', 'post-5.png', 'post-6.png'],
      );
      assert.equal(saved.images[0].data, IMAGE);
      assert.deepEqual(pngSize(Buffer.from(saved.images[2].data, 'base64')), { width: 1080, height: 1350 });
      await screenshot(page, 'brand');

      await page.getByTestId('tile').nth(3).click();
      const viewer = page.getByTestId('viewer');
      assert.equal(await viewer.getByTestId('viewer-caption').textContent(), 'Caption 4\nsecond line');
      await viewer.getByRole('button', { name: 'Download' }).click();
      await backend.waitFor('save_shots', 2);
      assert.deepEqual(
        backend.callsOf('save_shots')[1].images.map((f) => f.name),
        ['post-4.png'],
      );
      await viewer.getByRole('button', { name: 'Close' }).last().click();
      await viewer.waitFor({ state: 'detached' });
    });
  });

  test('"Save all" with two stored images and four drawn ones sends post-1.png to post-6.png', async () => {
    const backend = brandBackend({ get_posts: POSTS, get_post_images: { 1: IMAGE, 4: IMAGE } });
    await withPage({ backend }, async ({ page }) => {
      await openBrand(page);
      await page.getByTestId('tile').nth(5).waitFor();
      await drawnCanvases(page).nth(3).waitFor();
      await page.getByRole('button', { name: 'Save all' }).click();
      const [saved] = await backend.waitFor('save_shots');
      assert.deepEqual(
        saved.images.map((f) => [f.name, f.data === IMAGE ? 'stored' : pngSize(Buffer.from(f.data, 'base64'))?.width]),
        [
          ['post-1.png', 1080],
          ['post-2.png', 'stored'],
          ['post-3.png', 1080],
          ['post-4.png', 1080],
          ['post-5.png', 'stored'],
          ['post-6.png', 1080],
        ],
      );
    });
  });

  test('failures show in red; after a failed regeneration the drawings can still be saved', async () => {
    const backend = brandBackend({ get_posts: POSTS })
      .fail('generate_brand', 'The AI answer was empty — try again.')
      .fail('generate_posts', 'Posts failed — try again.')
      .fail('save_shots', 'Invalid name.');
    await withPage({ backend }, async ({ page }) => {
      await openBrand(page);
      await page.getByRole('button', { name: 'Generate brand kit' }).click();
      await page.getByTestId('kit-error').filter({ hasText: 'The AI answer was empty — try again.' }).waitFor();
      await page.getByRole('button', { name: 'Regenerate posts' }).click();
      await page.getByTestId('feed-error').filter({ hasText: 'Posts failed — try again.' }).waitFor();
      await drawnCanvases(page).first().waitFor();
      await page.getByRole('button', { name: 'Save all' }).click();
      await page.getByTestId('feed-error').filter({ hasText: 'Invalid name.' }).waitFor();
      assert.equal(backend.callsOf('save_shots')[0].images.length, 6);
      assert.equal(await page.getByTestId('saved-to').count(), 0);
    });
  });
});
