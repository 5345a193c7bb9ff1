// The screenshot studio against tallox-headless: captures taken by the
// `xcrun` stand-in's booted simulator, and an export at "6.9" written to
// Downloads and shown through the `open` stand-in.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { screenshot } from '../lib/browser.mjs';
import { pngSize } from '../lib/png.mjs';
import { startStack } from '../lib/stack.mjs';

describe('studio against the backend', () => {
  let stack = null;
  let dir = null;
  // The stand-in reads it on every call: a test may change it on the way.
  let scenario = null;
  before(async () => {
    dir = await mkdtemp(join(tmpdir(), 'tallox-studio-'));
    scenario = join(dir, 'xcrun.json');
    await writeFile(scenario, '{}');
    stack = await startStack({
      env: { TALLOX_XCRUN_SCENARIO: scenario },
      prepare: ({ call }) => call('create_project', { name: 'Tide Notes' }),
    });
  });
  after(async () => {
    await stack?.close();
    await rm(dir, { recursive: true, force: true });
  });

  test('two captures, exported at 6.9 as 1320 × 2868 PNGs into Downloads, the folder opened', async () => {
    const { page } = stack;
    await page.getByTestId('sidebar').getByRole('button', { name: 'Tide Notes' }).click();
    await page.getByRole('tab', { name: 'Ship' }).click();
    await page.getByRole('button', { name: 'Open studio' }).click();
    const studio = page.getByTestId('studio');
    await studio.getByText('No screenshots yet — Capture from the running app first.').waitFor();

    const cards = studio.getByTestId('shot');
    for (const count of [1, 2]) {
      await studio.getByRole('button', { name: 'Capture' }).click();
      await cards.nth(count - 1).waitFor();
    }
    await studio.locator('[data-loaded="true"]').nth(1).waitFor();
    assert.equal(await cards.count(), 2);
    const names = await cards.evaluateAll((els) => els.map((e) => e.dataset.name));
    names.forEach((name) => assert.match(name, /^shot-\d+\.png$/));

    await studio.getByRole('group', { name: 'Size' }).getByRole('button', { name: '6.9' }).click();
    await studio.getByRole('button', { name: 'Export' }).click();
    const folder = join(stack.home, 'Downloads', 'tide-notes-screenshots');
    await studio
      .getByTestId('studio-note')
      .filter({ hasText: `Exported 2 screenshots to ${folder}` })
      .waitFor();
    await screenshot(page, 'stack-studio');

    const files = (await readdir(folder)).sort();
    assert.deepEqual(files, [...names].sort());
    for (const file of files) {
      assert.deepEqual(pngSize(await readFile(join(folder, file))), { width: 1320, height: 2868 }, file);
    }
    assert.deepEqual((await stack.opened()).at(-1), [folder]);
  });

  test('a capture that is no image says so and adds nothing', async () => {
    const { page } = stack;
    const studio = page.getByTestId('studio');
    await writeFile(scenario, JSON.stringify({ screenshot: 'not-png' }));
    await studio.getByRole('button', { name: 'Capture' }).click();
    await studio.getByTestId('studio-note').filter({ hasText: 'Captured, but the image looked invalid.' }).waitFor();
    assert.equal(await studio.getByTestId('shot').count(), 2);
  });
});
