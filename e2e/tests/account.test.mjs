// Signing in from the page: the user with the avatar, the sync after it, and
// the sync's failure in the sidebar, against a scripted backend.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBackend, PNG_1PX, withPage } from '../lib/fake_page.mjs';

const AVATAR = 'https://avatars.example/ada.png';
const ADA = { id: 'u1', email: 'ada@example.com', user_metadata: { avatar_url: '', picture: AVATAR } };

describe('account', () => {
  test('sign in shows the user with the avatar, checks the admin flag and syncs; sign out clears it', async () => {
    const backend = new FakeBackend()
      .on('sign_in', ADA)
      .on('check_admin', true)
      .on('sync', { restored: 1, pushed: 0 })
      .on('sign_out', null)
      .on('system_check', []);
    const synced = backend.defer('sync');
    await withPage({ backend }, async ({ page }) => {
      // The avatar service answers with a picture (a failed one shows the initial).
      await page.route(AVATAR, (route) => route.fulfill({ status: 200, contentType: 'image/png', body: PNG_1PX }));
      const sidebar = page.getByTestId('sidebar');
      await sidebar.getByRole('button', { name: 'Sign in with Apple' }).click();
      const account = page.getByTestId('account-button');
      await account.waitFor();
      assert.equal(await account.locator('img').getAttribute('src'), AVATAR);
      assert.match(await account.innerText(), /ada\s+Profile & settings/);
      await page.getByTestId('sync-state').filter({ hasText: 'Backing up…' }).waitFor();
      await backend.waitFor('sync');
      backend.on('list_projects', [{ id: 'restored', name: 'Restored App', bundle_id: 'com.x.r', created_at: 1 }]);
      synced[0].resolve({ restored: 1, pushed: 0 });
      await page.getByTestId('sync-state').filter({ hasText: 'Backed up' }).waitFor();
      // The sync may have restored projects: the list is read again.
      await sidebar.getByRole('button', { name: 'Restored App' }).waitFor();
      await sidebar.getByRole('button', { name: 'Admin' }).waitFor();
      assert.deepEqual(backend.callsOf('sign_in'), [{ provider: 'apple' }]);

      await account.click();
      await page.getByTestId('account').getByText('ada@example.com').waitFor();
      await page.getByTestId('account').getByRole('button', { name: 'Sign out' }).click();
      await sidebar.getByRole('button', { name: 'Sign in with Apple' }).waitFor();
      assert.equal(await sidebar.getByRole('button', { name: 'Admin' }).count(), 0);
      assert.equal(await page.getByTestId('sync-state').count(), 0);
      await backend.waitFor('sign_out');
    });
  });

  test('a failed sync says so in the sidebar and the toast, and Sync now tries again', async () => {
    const backend = new FakeBackend()
      .on('current_user', { ...ADA, user_metadata: { avatar_url: '', picture: '' } })
      .on('check_admin', false)
      .fail('sync', 'Sign in to sync.')
      .on('system_check', []);
    await withPage({ backend }, async ({ page }) => {
      await page.getByTestId('sync-state').filter({ hasText: 'Backup failed — tap Sync' }).waitFor();
      // Its message says what was left out.
      await page.getByRole('alert').filter({ hasText: 'Sign in to sync.' }).waitFor();
      // No avatar: the first letter stands in.
      assert.match(await page.getByTestId('account-button').innerText(), /^A\s+ada/);
      backend.on('sync', { restored: 0, pushed: 2 });
      await page.getByTestId('account-button').click();
      await page.getByRole('button', { name: 'Sync now' }).click();
      await page.getByTestId('sync-state').filter({ hasText: 'Backed up' }).waitFor();
      assert.equal(backend.callsOf('sync').length, 2);
    });
  });
});
