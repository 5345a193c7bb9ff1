// The Ship tab on the built page with a scripted backend.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBackend, withPage } from '../lib/fake_page.mjs';
import { screenshot } from '../lib/browser.mjs';

const P = 'habits-1';
const PROJECT = { id: P, name: 'Habit Hero', bundle_id: 'com.example.habits', created_at: 1 };
const ASO = {
  title: 'Habit Hero',
  subtitle: 'Streaks that stick',
  description: 'Build habits <b>daily</b>.',
  promotional: 'New: reminders',
  keywords: 'habit,streak',
};

function shipBackend() {
  return new FakeBackend()
    .on('list_projects', [PROJECT])
    .on('distribution_checklist', [
      { label: 'Signing team', status: 'ok', detail: 'TEAM1' },
      { label: 'App icon', status: 'warn', detail: 'Add a 1024 icon' },
      { label: 'API key', status: 'fail', detail: 'Missing' },
    ])
    .on('get_distribution', { version: '', build: 0, permissions: [] })
    .on('detect_permissions', [{ key: 'NSCameraUsageDescription', label: 'Camera', description: 'Scan receipts' }])
    .on('set_permissions', null)
    .on('get_aso', { title: 'Only a title', subtitle: '', description: '', promotional: '', keywords: '' })
    .on('set_aso', null)
    .on('set_distribution', null);
}

async function openShip(page) {
  await page.getByTestId('sidebar-projects').getByRole('button', { name: 'Habit Hero' }).click();
  await page.getByRole('tab', { name: 'Ship' }).click();
  await page.getByTestId('ship-tab').waitFor();
}

describe('Ship tab', () => {
  test('readiness, version and build, permissions, copy, keywords, studio and publishing', async () => {
    const backend = shipBackend();
    backend.on('generate_aso', ASO);
    backend.on('keyword_research', { keywords: ['habit tracker', 'streaks'], field: 'habit tracker,streaks' });
    backend.on('ship', { ipa_path: '/tmp/build/Habit.ipa' });
    backend.on('list_shots', []);

    await withPage({ backend }, async ({ page, opened }) => {
      await openShip(page);
      const checks = page.getByTestId('check');
      await checks.nth(2).waitFor();
      assert.deepEqual(
        await checks.evaluateAll((els) => els.map((e) => [e.dataset.status, e.querySelector('span').textContent])),
        [
          ['ok', '✓'],
          ['warn', '!'],
          ['fail', '!'],
        ],
      );
      const [warnClass, failClass] = await checks.evaluateAll((els) => [
        els[1].firstElementChild.className,
        els[2].firstElementChild.className,
      ]);
      assert.notEqual(warnClass, failClass, 'warnings and failures are told apart');

      const card = page.getByTestId('version-build');
      assert.equal(await page.getByTestId('bundle-id').textContent(), 'com.example.habits');
      assert.equal(await card.getByLabel('Version').inputValue(), '1.0');
      assert.equal(await card.getByLabel('Build').inputValue(), '1');

      // The page's own build rule decides before anything is sent.
      for (const bad of ['-3', '0', '', 'abc']) {
        await card.getByLabel('Build').fill(bad);
        await card.getByRole('button', { name: 'Save' }).click();
        await card.getByTestId('version-error').filter({ hasText: 'Build must be a whole number ≥ 1.' }).waitFor();
      }
      assert.equal(backend.callsOf('set_distribution').length, 0);
      await card.getByLabel('Build').fill('12abc');
      await card.getByRole('button', { name: 'Save' }).click();
      await card.getByRole('button', { name: 'Saved' }).waitFor();
      assert.deepEqual(backend.callsOf('set_distribution'), [{ projectId: P, version: '1.0', build: 12 }]);
      await card.getByLabel('Version').fill('1.2.3.4');
      await card.getByRole('button', { name: 'Save' }).waitFor();
      backend.fail('set_distribution', 'Use a version like 1.0 or 1.2.3 (numbers and dots only).');
      await card.getByRole('button', { name: 'Save' }).click();
      await card
        .getByTestId('version-error')
        .filter({ hasText: 'Use a version like 1.0 or 1.2.3 (numbers and dots only).' })
        .waitFor();
      assert.deepEqual(backend.callsOf('set_distribution')[1], { projectId: P, version: '1.2.3.4', build: 12 });

      const perms = page.getByTestId('permissions');
      await perms.getByTestId('permission').getByRole('textbox').fill('Scan <i>receipts</i> fast');
      await perms.getByRole('button', { name: 'Save' }).click();
      assert.deepEqual(await backend.waitFor('set_permissions'), [
        { projectId: P, items: [{ key: 'NSCameraUsageDescription', description: 'Scan <i>receipts</i> fast' }] },
      ]);

      // A stored copy with only a title is not shown.
      const copy = page.getByTestId('aso-copy');
      await copy.getByRole('button', { name: 'Generate copy' }).waitFor();
      assert.equal(await copy.getByTestId('field-editor').count(), 0);
      await copy.getByPlaceholder('App concept (optional) — sharpens the AI output').fill('habits for busy people');
      await copy.getByRole('button', { name: 'Generate copy' }).click();
      await copy.getByRole('button', { name: 'Rewrite' }).waitFor();
      assert.deepEqual(backend.callsOf('generate_aso'), [{ projectId: P, concept: 'habits for busy people' }]);
      const editors = copy.getByTestId('field-editor');
      assert.deepEqual(await editors.getByTestId('counter').allTextContents(), [
        '10/30',
        '18/30',
        '14/170',
        '12/100',
        '26/4000',
      ]);
      assert.equal(await copy.getByLabel('Description').inputValue(), 'Build habits <b>daily</b>.');

      // A 31-character title turns destructive and is still saved.
      const title = 'x'.repeat(31);
      await copy.getByLabel('Title', { exact: true }).fill(title);
      await editors.first().and(page.locator('[data-over="true"]')).waitFor();
      assert.equal(await editors.first().getByTestId('counter').textContent(), '31/30');
      const saves = await backend.waitFor('set_aso');
      assert.deepEqual(saves.at(-1), { projectId: P, aso: { ...ASO, title } });

      const keywords = page.getByTestId('keywords');
      await keywords.getByPlaceholder('Seed terms (optional) — e.g. habit tracker, streaks').fill('streaks');
      await keywords.getByRole('button', { name: 'Research keywords' }).click();
      await keywords.getByRole('button', { name: 'Refresh' }).waitFor();
      assert.deepEqual(await keywords.getByTestId('keyword').allTextContents(), ['habit tracker', 'streaks']);
      assert.equal(await keywords.getByTestId('counter').textContent(), '21/100');
      await keywords.getByTestId('keyword').first().click();
      await page.waitForFunction(async () => (await navigator.clipboard.readText()) === 'habit tracker');

      const publish = page.getByTestId('publish');
      await publish.getByRole('button', { name: 'Register bundle' }).click();
      await publish.getByTestId('publish-status').filter({ hasText: 'Signed .ipa · /tmp/build/Habit.ipa' }).waitFor();
      await publish.getByRole('button', { name: 'Open App Store Connect' }).click();
      await publish
        .getByTestId('publish-status')
        .filter({
          hasText:
            'Bundle id copied · com.example.habits — create the app in App Store Connect (New App), then TestFlight',
        })
        .waitFor();
      assert.deepEqual(opened, ['https://appstoreconnect.apple.com/apps']);
      await screenshot(page, 'ship');

      await page.getByRole('button', { name: 'Open studio' }).click();
      await page.getByTestId('studio').getByText('No screenshots yet — Capture from the running app first.').waitFor();
    });
  });

  test('failures: toasts for AI work, the status line for publishing, no permissions', async () => {
    const backend = shipBackend();
    backend.on('detect_permissions', []);
    backend
      .fail('distribution_checklist', 'no workspace')
      .fail('get_distribution', 'unreadable')
      .fail('get_aso', 'unreadable');
    backend.fail('generate_aso', 'The AI service is busy — try again.');
    backend.fail('keyword_research', 'Keyword research failed.');
    backend.fail('upload', 'Pick a signing team in Apple setup first.');
    backend
      .on('get_brand', null)
      .on('get_app_icon', null)
      .on('get_posts', [])
      .on('get_post_images', {})
      .on('list_shots', [])
      .fail('generate_brand', 'The AI answer was empty — try again.');

    await withPage({ backend }, async ({ page }) => {
      await openShip(page);
      await page.getByTestId('permissions').filter({ hasText: 'No permission-gated APIs detected.' }).waitFor();
      assert.equal(await page.getByTestId('permissions').getByRole('heading').count(), 0);
      assert.equal(await page.getByTestId('check').count(), 0);
      assert.equal(await page.getByTestId('version-build').getByLabel('Build').inputValue(), '1');

      await page.getByRole('button', { name: 'Generate copy' }).click();
      await page.getByRole('alert').filter({ hasText: 'The AI service is busy — try again.' }).waitFor();
      await page.getByRole('button', { name: 'Generate copy' }).waitFor();
      await page.getByRole('button', { name: 'Research keywords' }).click();
      await page.getByRole('alert').filter({ hasText: 'Keyword research failed.' }).waitFor();

      await page.getByRole('button', { name: 'Upload to TestFlight' }).click();
      await page
        .getByTestId('publish-status')
        .filter({ hasText: 'Pick a signing team in Apple setup first.' })
        .waitFor();

      // Brand's own failure is the newest: the Ship tab's toast does not stay beside it.
      await page.getByRole('tab', { name: 'Brand' }).click();
      await page.getByRole('button', { name: 'Generate brand kit' }).click();
      await page.getByTestId('kit-error').filter({ hasText: 'The AI answer was empty — try again.' }).waitFor();
      assert.equal(await page.getByTestId('toast').count(), 0);
    });
  });

  test('edits made while a save runs: one save in flight, the last edit stored last', async () => {
    const backend = shipBackend();
    backend.on('get_aso', ASO);
    const held = backend.defer('set_aso');

    await withPage({ backend }, async ({ page, settled, flush }) => {
      await openShip(page);
      const subtitle = page.getByTestId('aso-copy').getByLabel('Subtitle');
      await subtitle.waitFor();
      await subtitle.pressSequentially('!?#');
      await backend.waitFor('set_aso');
      assert.equal(backend.callsOf('set_aso').length, 1);
      assert.equal(backend.callsOf('set_aso')[0].aso.subtitle, 'Streaks that stick!');

      held[0].resolve(null);
      await backend.waitFor('set_aso', 2);
      assert.equal(backend.callsOf('set_aso')[1].aso.subtitle, 'Streaks that stick!?#');
      held[1].resolve(null);
      await settled('set_aso', 2);
      await flush();
      assert.equal(backend.callsOf('set_aso').length, 2, 'the waiting edits collapse into the newest');
    });
  });
});
