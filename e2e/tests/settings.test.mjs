// Settings, Apple setup, the requirements card and onboarding on the built
// page with a scripted backend.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBackend, withPage } from '../lib/fake_page.mjs';

const USER = { id: 'u1', email: 'ada@example.com', user_metadata: { avatar_url: '', picture: '' } };

const REQUIREMENTS = [
  {
    name: 'Xcode',
    ok: false,
    required: true,
    detail: 'Install Xcode from the App Store, then run `xcodebuild -runFirstLaunch` once.',
  },
  { name: 'AI agent', ok: true, required: true, detail: 'Ready — at least one agent is installed.' },
  { name: 'Claude Code', ok: false, required: false, detail: 'Optional — install + sign in to build with Claude.' },
];

function signedIn() {
  return new FakeBackend()
    .on('current_user', USER)
    .on('check_admin', false)
    .on('sync', { restored: 0, pushed: 0 })
    .on('system_check', REQUIREMENTS);
}

async function openSettings(page) {
  await page.getByTestId('account-button').click();
  await page.getByTestId('settings').waitFor();
}

describe('Settings', () => {
  test('account, requirements and Apple setup load, save and store the key', async () => {
    const backend = signedIn();
    backend.on('list_teams', [{ id: 'TEAM1', name: 'Ada Ltd' }]);
    backend.on('list_signing_teams', [
      { id: 'TEAM1', name: 'Ada Ltd' },
      { id: 'DEV2', name: 'Ada Dev' },
    ]);
    backend.on('has_api_key', false);
    backend.on('get_settings', {
      team_id: '',
      bundle_prefix: '',
      api_key_id: '',
      api_issuer_id: '',
      device_team_id: '',
    });
    backend.on('set_settings', null).on('set_device_team', null).on('set_api_key', null).on('sign_out', null);

    await withPage({ backend }, async ({ page }) => {
      await page.getByTestId('sync-state').filter({ hasText: 'Backed up' }).waitFor();
      assert.match(await page.getByTestId('account-button').textContent(), /A\s*ada\s*Profile & settings/);
      await openSettings(page);
      await page.getByTestId('account').getByText('ada@example.com').waitFor();

      const rows = page.getByTestId('requirement');
      await rows.nth(2).waitFor();
      assert.deepEqual(
        await rows.evaluateAll((els) =>
          els.map((e) => [e.querySelector('span').textContent, e.dataset.ok, e.dataset.required]),
        ),
        [
          ['!', 'false', 'true'],
          ['✓', 'true', 'true'],
          ['!', 'false', 'false'],
        ],
      );

      const setup = page.getByTestId('apple-setup');
      const bundle = setup.getByLabel('Bundle prefix');
      assert.equal(await bundle.inputValue(), 'com.norvadyn');
      const teamSelect = setup.getByLabel('Signing team', { exact: true });
      await teamSelect.locator('option', { hasText: 'Ada Ltd (TEAM1)' }).waitFor({ state: 'attached' });
      assert.deepEqual(await teamSelect.locator('option').allTextContents(), ['Select your team…', 'Ada Ltd (TEAM1)']);
      await teamSelect.selectOption('TEAM1');
      await bundle.fill(' com.ada ');
      await setup.getByRole('button', { name: 'Save', exact: true }).click();
      await setup.getByRole('button', { name: 'Saved' }).waitFor();
      assert.deepEqual(backend.callsOf('set_settings'), [{ teamId: 'TEAM1', bundlePrefix: ' com.ada ' }]);
      await page.getByTestId('sync-state').filter({ hasText: 'Not backed up' }).waitFor();

      await setup.getByLabel(/Device signing team/).selectOption('DEV2');
      assert.deepEqual(await backend.waitFor('set_device_team'), [{ teamId: 'DEV2' }]);

      // "Save key" needs the key id (from the file name), the issuer and the key text.
      await setup.getByTestId('p8-file').setInputFiles({
        name: 'AuthKey_ABC123.p8',
        mimeType: 'application/octet-stream',
        buffer: Buffer.from('-----BEGIN PRIVATE KEY-----\nxyz\n'),
      });
      await setup.getByTestId('p8-name').filter({ hasText: 'AuthKey_ABC123.p8' }).waitFor();
      await setup.getByPlaceholder('Issuer ID').fill('   ');
      await setup.getByRole('button', { name: 'Save key' }).click();
      assert.equal(backend.callsOf('set_api_key').length, 0);
      await setup.getByPlaceholder('Issuer ID').fill('issuer-1');
      await setup.getByRole('button', { name: 'Save key' }).click();
      await setup.getByText('App Store API key saved · Key ID: ABC123').waitFor();
      assert.deepEqual(backend.callsOf('set_api_key'), [
        { keyId: 'ABC123', issuerId: 'issuer-1', p8: '-----BEGIN PRIVATE KEY-----\nxyz\n' },
      ]);
      await setup.getByRole('button', { name: 'Replace key' }).click();
      await setup.getByText('no .p8 selected').waitFor();

      await page.getByRole('button', { name: 'Sign out' }).click();
      await page.getByTestId('account').getByRole('button', { name: 'Sign in with Apple' }).waitFor();
      assert.equal(await page.getByTestId('sync-state').count(), 0);
    });
  });

  test('failed loads: team lists keep their first option; checks, settings and key say they could not be read', async () => {
    const backend = signedIn();
    for (const cmd of ['system_check', 'list_teams', 'list_signing_teams', 'has_api_key', 'get_settings']) {
      backend.fail(cmd, `${cmd} failed`);
    }
    await withPage({ backend }, async ({ page }) => {
      await openSettings(page);
      const setup = page.getByTestId('apple-setup');
      for (const cmd of ['list_teams', 'list_signing_teams', 'has_api_key', 'get_settings']) await backend.waitFor(cmd);
      assert.equal(await page.getByTestId('requirement').count(), 0);
      await page.getByTestId('requirements').getByRole('alert').waitFor();
      await setup.getByTestId('load-failure').nth(1).waitFor();
      assert.deepEqual(
        (await page.getByRole('alert').allTextContents()).map((t) => t.trim()),
        [
          "Couldn't check the system requirements: system_check failed",
          "Couldn't read your Apple setup: get_settings failed",
          "Couldn't tell whether an App Store API key is saved: has_api_key failed",
        ],
      );
      // Nothing read is shown as the initial values, and nothing offers to save over them.
      assert.equal(await setup.getByRole('combobox').count(), 0);
      assert.equal(await setup.getByLabel('Bundle prefix').count(), 0);
      assert.equal(await setup.getByTestId('p8-file').count(), 0);
    });
  });

  test('with the lists unread, a failed save says why and is never shown as saved', async () => {
    const backend = signedIn()
      .on('has_api_key', false)
      .on('get_settings', { team_id: '', bundle_prefix: '', api_key_id: '', api_issuer_id: '', device_team_id: '' });
    for (const cmd of ['list_teams', 'list_signing_teams', 'set_settings', 'set_api_key']) {
      backend.fail(cmd, `${cmd} failed`);
    }
    await withPage({ backend }, async ({ page }) => {
      await openSettings(page);
      const setup = page.getByTestId('apple-setup');
      for (const cmd of ['list_teams', 'list_signing_teams', 'has_api_key', 'get_settings']) await backend.waitFor(cmd);
      assert.deepEqual(await setup.getByLabel('Signing team', { exact: true }).locator('option').allTextContents(), [
        'Select your team…',
      ]);
      assert.deepEqual(
        await setup
          .getByLabel(/Device signing team/)
          .locator('option')
          .allTextContents(),
        ['Same as signing team'],
      );
      assert.equal(await setup.getByLabel('Bundle prefix').inputValue(), 'com.norvadyn');
      await setup.getByText('no .p8 selected').waitFor();

      // The settings: the failure's message, and "Save" stays.
      await setup.getByRole('button', { name: 'Save', exact: true }).click();
      await setup.getByTestId('settings-save-error').filter({ hasText: 'set_settings failed' }).waitFor();
      assert.equal(await setup.getByRole('button', { name: 'Saved' }).count(), 0);
      assert.equal(await setup.getByRole('button', { name: 'Save', exact: true }).count(), 1);

      // The key: the failure's message; the chosen key stays and is not marked stored.
      const p8 = '-----BEGIN PRIVATE KEY-----\nxyz\n';
      await setup
        .getByTestId('p8-file')
        .setInputFiles({ name: 'AuthKey_ABC123.p8', mimeType: 'application/octet-stream', buffer: Buffer.from(p8) });
      await setup.getByTestId('p8-name').filter({ hasText: 'AuthKey_ABC123.p8' }).waitFor();
      await setup.getByPlaceholder('Issuer ID').fill('issuer-1');
      await setup.getByRole('button', { name: 'Save key' }).click();
      await setup.getByTestId('key-save-error').filter({ hasText: 'set_api_key failed' }).waitFor();
      assert.equal(await setup.getByText(/App Store API key saved/).count(), 0);
      assert.equal(await setup.getByTestId('p8-name').textContent(), 'AuthKey_ABC123.p8');
      assert.deepEqual(
        (await page.getByRole('alert').allTextContents()).map((t) => t.trim()),
        [
          "Couldn't save the Apple setup: set_settings failed",
          "Couldn't save the App Store API key: set_api_key failed",
        ],
      );
      // Trying again sends the same key.
      await setup.getByRole('button', { name: 'Save key' }).click();
      await backend.waitFor('set_api_key', 2);
      const expected = { keyId: 'ABC123', issuerId: 'issuer-1', p8 };
      assert.deepEqual(backend.callsOf('set_api_key'), [expected, expected]);
    });
  });

  test('signed out: Sign in with Apple, and a failed sign-in in the toast', async () => {
    const backend = new FakeBackend().fail('sign_in', 'Sign-in was cancelled or timed out.');
    await withPage({ backend }, async ({ page }) => {
      await page.getByText('Sign in to sync your apps').waitFor();
      await page.getByTestId('sidebar').getByRole('button', { name: 'Sign in with Apple' }).click();
      await page.getByRole('alert').filter({ hasText: 'Sign-in was cancelled or timed out.' }).waitFor();
      assert.deepEqual(backend.callsOf('sign_in'), [{ provider: 'apple' }]);
    });
  });
});

describe('onboarding', () => {
  test('is shown at first start with the requirements, and never again after "Get started"', async () => {
    const backend = new FakeBackend().on('system_check', REQUIREMENTS);
    const checks = backend.defer('system_check');
    await withPage({ backend, storage: {} }, async ({ page }) => {
      const overlay = page.getByTestId('onboarding');
      await overlay.getByText('Welcome to tallox').waitFor();
      assert.match(await overlay.textContent(), /Describe it.*Watch it build.*Ship it/s);
      // "Get started" does not wait for the check.
      await overlay.getByRole('button', { name: 'Checking…' }).waitFor();
      await overlay.getByRole('button', { name: 'Get started' }).click();
      await overlay.waitFor({ state: 'detached' });
      checks[0].resolve(REQUIREMENTS);
      assert.equal(await page.evaluate(() => localStorage.getItem('tallox.onboarded')), '1');
      await page.reload();
      await page.getByTestId('main').waitFor();
      await page.getByTestId('home').waitFor();
      assert.equal(await page.getByTestId('onboarding').count(), 0);
    });
  });
});
