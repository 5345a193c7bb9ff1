// The screenshot studio on the built page with a scripted backend.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBackend, withPage } from '../lib/fake_page.mjs';
import { screenshot } from '../lib/browser.mjs';
import { dataUrl, pngSize, solidPng } from '../lib/png.mjs';

const A = { id: 'alpha-1', name: 'Alpha', bundle_id: 'com.example.alpha', created_at: 2 };
const B = { id: 'beta-1', name: 'Beta', bundle_id: 'com.example.beta', created_at: 1 };
const PNG = dataUrl(solidPng(118, 256, [30, 90, 160]));
const shot = (name, caption = '', src = PNG) => ({ name, src, caption, width: 118, height: 256 });

function studioBackend() {
  return new FakeBackend()
    .on('list_projects', [A, B])
    .on('distribution_checklist', [])
    .on('get_distribution', { version: '1.0', build: 1 })
    .on('detect_permissions', [])
    .on('get_aso', {})
    .on('save_caption', null)
    .on('delete_screenshot', null)
    .on('save_shots', '/home/ada/Downloads/tallox-shots');
}

async function openStudio(page, name) {
  await page.getByTestId('sidebar-projects').getByRole('button', { name }).click();
  await page.getByRole('tab', { name: 'Ship' }).click();
  await page.getByRole('button', { name: 'Open studio' }).click();
  await page.getByTestId('studio').waitFor();
}

describe('screenshot studio', () => {
  test('lists, captions, styles and exports framed shots at the chosen size', async () => {
    const backend = studioBackend();
    let shots = [shot('shot-1.png', 'Track every habit'), shot('shot-2.png')];
    backend.on('list_shots', () => shots);
    backend.on('caption_all', [
      { name: 'shot-2.png', caption: 'AI: streaks <b>stick</b>' },
      { name: 'gone.png', caption: 'x' },
    ]);
    backend.on('caption_shot', 'AI: one shot');
    backend.on('capture_screenshot', () => {
      shots = [...shots, shot('shot-3.png')];
      return shot('shot-3.png');
    });

    await withPage({ backend }, async ({ page }) => {
      await openStudio(page, 'Alpha');
      const studio = page.getByTestId('studio');
      const cards = studio.getByTestId('shot');
      await cards.nth(1).waitFor();
      assert.deepEqual(backend.callsOf('list_shots'), [{ projectId: 'alpha-1' }]);
      await studio.locator('[data-loaded="true"]').nth(1).waitFor();

      await studio.getByRole('group', { name: 'Size' }).getByRole('button', { name: '6.9' }).click();
      await studio.getByRole('group', { name: 'Caption' }).getByRole('button', { name: 'Top' }).click();
      await studio.getByRole('button', { name: 'Background #ffffff' }).click();
      assert.equal(
        await studio.getByRole('button', { name: 'Background #ffffff' }).getAttribute('aria-pressed'),
        'true',
      );

      const caption = cards.nth(1).getByRole('textbox');
      await caption.fill('Hand written');
      await studio.getByRole('heading').click();
      assert.deepEqual(await backend.waitFor('save_caption'), [
        { projectId: 'alpha-1', name: 'shot-2.png', caption: 'Hand written' },
      ]);

      await studio.getByRole('button', { name: 'AI captions' }).click();
      await page.waitForFunction(() =>
        document.querySelectorAll('[data-testid="shot"] textarea')[1]?.value.startsWith('AI:'),
      );
      assert.deepEqual(await cards.getByRole('textbox').evaluateAll((els) => els.map((e) => e.value)), [
        'Track every habit',
        'AI: streaks <b>stick</b>',
      ]);
      await cards.first().getByRole('button', { name: 'AI caption' }).click();
      await page.waitForFunction(
        () => document.querySelector('[data-testid="shot"] textarea')?.value === 'AI: one shot',
      );
      assert.deepEqual(backend.callsOf('caption_shot'), [{ projectId: 'alpha-1', name: 'shot-1.png' }]);

      await studio.getByRole('button', { name: 'Export' }).click();
      await studio
        .getByTestId('studio-note')
        .filter({ hasText: 'Exported 2 screenshots to /home/ada/Downloads/tallox-shots' })
        .waitFor();
      const [exported] = backend.callsOf('save_shots');
      assert.equal(exported.projectId, 'alpha-1');
      assert.deepEqual(
        exported.images.map((f) => [f.name, pngSize(Buffer.from(f.data, 'base64'))]),
        [
          ['shot-1.png', { width: 1320, height: 2868 }],
          ['shot-2.png', { width: 1320, height: 2868 }],
        ],
      );
      await screenshot(page, 'studio');

      await cards.nth(1).hover();
      await cards.nth(1).getByRole('button', { name: 'Delete' }).click();
      await cards.nth(1).waitFor({ state: 'detached' });
      assert.deepEqual(backend.callsOf('delete_screenshot'), [{ projectId: 'alpha-1', name: 'shot-2.png' }]);
      await studio.getByRole('button', { name: 'Export' }).click();
      await studio
        .getByTestId('studio-note')
        .filter({ hasText: 'Exported 1 screenshot to /home/ada/Downloads/tallox-shots' })
        .waitFor();

      await studio.getByRole('button', { name: 'Capture' }).click();
      await studio.locator('[data-name="shot-3.png"]').waitFor();
      assert.equal(backend.callsOf('list_shots').length, 2);

      // Closing keeps the style and the note; opening lists again.
      await studio.getByRole('button', { name: 'Close' }).click();
      await studio.waitFor({ state: 'hidden' });
      await page.getByRole('button', { name: 'Open studio' }).click();
      await backend.waitFor('list_shots', 3);
      assert.equal(
        await studio
          .getByRole('group', { name: 'Size' })
          .getByRole('button', { name: '6.9' })
          .getAttribute('aria-pressed'),
        'true',
      );
    });
  });

  test('failures land in the note; unloaded images are left out of an export', async () => {
    const backend = studioBackend();
    backend.on('list_shots', [
      shot('shot-1.png', '   ', 'data:image/png;base64,broken'),
      shot('shot-2.png', 'x'.repeat(400)),
    ]);
    backend.fail('capture_screenshot', "Couldn't capture — boot a simulator and run your app first.");

    await withPage({ backend }, async ({ page }) => {
      await openStudio(page, 'Alpha');
      const studio = page.getByTestId('studio');
      await studio.getByRole('button', { name: 'Capture' }).click();
      await studio
        .getByTestId('studio-note')
        .filter({ hasText: "Couldn't capture — boot a simulator and run your app first." })
        .waitFor();

      await studio.locator('[data-loaded="true"]').waitFor();
      await studio.getByRole('button', { name: 'Export' }).click();
      await studio.getByTestId('studio-note').filter({ hasText: 'Exported 1 screenshot to' }).waitFor();
      assert.deepEqual(
        backend.callsOf('save_shots')[0].images.map((f) => f.name),
        ['shot-2.png'],
      );

      backend.on('list_shots', [shot('shot-9.png', '', 'data:image/png;base64,broken')]);
      await studio.getByRole('button', { name: 'Close' }).click();
      await page.getByRole('button', { name: 'Open studio' }).click();
      await studio.locator('[data-name="shot-9.png"]').waitFor();
      await studio.getByRole('button', { name: 'Export' }).click();
      await studio
        .getByTestId('studio-note')
        .filter({ hasText: 'Nothing to export yet — capture a screen first.' })
        .waitFor();
      assert.equal(backend.callsOf('save_shots').length, 1);

      // Shots listed without their picture stay listed, named in the note.
      backend.on('list_shots', [shot('shot-1.png'), shot('shot-5.png', 'Big', '')]);
      await studio.getByRole('button', { name: 'Close' }).click();
      await page.getByRole('button', { name: 'Open studio' }).click();
      await studio.locator('[data-name="shot-5.png"]').waitFor();
      await studio
        .getByTestId('studio-note')
        .filter({ hasText: 'Too large to load together, not shown: shot-5.png' })
        .waitFor();
    });
  });

  test("a project switch empties the list and drops the other project's answers", async () => {
    const backend = studioBackend();
    const lists = backend.defer('list_shots');
    const captions = backend.defer('caption_all');

    await withPage({ backend }, async ({ page, settled }) => {
      await openStudio(page, 'Alpha');
      const studio = page.getByTestId('studio');
      await backend.waitFor('list_shots');
      lists[0].resolve([shot('alpha-shot.png')]);
      await studio.locator('[data-name="alpha-shot.png"]').waitFor();
      await studio.getByRole('button', { name: 'AI captions' }).click();
      await backend.waitFor('caption_all');
      await studio.getByRole('button', { name: 'Close' }).click();

      await openStudio(page, 'Beta');
      await backend.waitFor('list_shots', 2);
      assert.deepEqual(backend.callsOf('list_shots')[1], { projectId: 'beta-1' });
      await studio.getByText('No screenshots yet — Capture from the running app first.').waitFor();

      captions[0].resolve([{ name: 'alpha-shot.png', caption: 'for alpha' }]);
      lists[1].resolve([shot('beta-shot.png')]);
      await studio.locator('[data-name="beta-shot.png"]').waitFor();
      await settled('caption_all');
      assert.equal(await studio.getByTestId('shot').count(), 1);
      assert.equal(await studio.getByTestId('shot').getByRole('textbox').inputValue(), '');
    });
  });
});
