// The Config tab of a project on the built page with a scripted backend.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBackend, PNG_1PX, withPage } from '../lib/fake_page.mjs';
import { screenshot } from '../lib/browser.mjs';

const P = 'notes-flow';
const PROJECT = { id: P, name: 'Notes Flow', bundle_id: 'com.example.notes', created_at: 1 };
const ICON = PNG_1PX.toString('base64');

// A backend whose environment values live in a map, as the keychain would keep them.
function configBackend(initial = {}) {
  const env = new Map(Object.entries(initial));
  const backend = new FakeBackend()
    .on('list_projects', [PROJECT])
    .on('get_app_icon', '')
    .on('github_status', null)
    .on('get_env', () => [...env].map(([key, value]) => ({ key, value })))
    .on('set_env', ({ key, value }) => void env.set(key, value))
    .on('delete_env', ({ key }) => void env.delete(key));
  return { backend, env };
}

async function openConfig(page) {
  await page.getByTestId('sidebar').getByRole('button', { name: 'Notes Flow' }).click();
  await page.getByRole('tab', { name: 'Config' }).click();
  await page.getByTestId('config').waitFor();
}

describe('Config', () => {
  test('every section with its labels; rename; values added trimmed and removed', async () => {
    const { backend, env } = configBackend({ SUPABASE_URL: 'https://abc.supabase.co', SUPABASE_ANON_KEY: 'anon-1' });
    backend.on('rename_project', { ...PROJECT, name: 'Notes' });
    await withPage({ backend }, async ({ page }) => {
      await openConfig(page);
      const config = page.getByTestId('config');
      assert.equal(await config.getByLabel('Name').inputValue(), 'Notes Flow');
      await config.getByTestId('icon').getByText('No icon').waitFor();
      await config.getByPlaceholder('Describe the icon you want…').waitFor();
      await config.getByRole('button', { name: 'Generate with AI' }).waitFor();
      const supabase = page.getByTestId('supabase');
      await supabase.getByTestId('connected').filter({ hasText: 'Connected' }).waitFor();
      assert.equal(await supabase.getByPlaceholder('Project URL').inputValue(), 'https://abc.supabase.co');
      assert.equal(await supabase.getByPlaceholder('anon / publishable key').inputValue(), 'anon-1');
      assert.equal(await page.getByTestId('superwall').getByTestId('connected').count(), 0);
      assert.equal(await page.getByTestId('superwall').getByRole('button', { name: 'Connect' }).isDisabled(), true);
      await page.getByTestId('github').getByRole('button', { name: 'Connect GitHub' }).waitFor();
      await page.getByTestId('delete').getByText('Removes it locally and from the cloud.').waitFor();
      await screenshot(page, 'config');

      await config.getByLabel('Name').fill('  ');
      assert.equal(await config.getByRole('button', { name: 'Rename' }).isDisabled(), true);
      await config.getByLabel('Name').fill(' Notes ');
      await config.getByRole('button', { name: 'Rename' }).click();
      await backend.waitFor('rename_project');
      assert.deepEqual(backend.callsOf('rename_project'), [{ id: P, name: 'Notes' }]);

      const card = page.getByTestId('env');
      await card.getByTestId('env-row').nth(1).waitFor();
      assert.equal(await card.getByLabel('SUPABASE_ANON_KEY', { exact: true }).getAttribute('type'), 'password');
      await card.getByPlaceholder('KEY').fill('  API_HOST ');
      await card.getByPlaceholder('value').fill(' https://x ');
      await card.getByRole('button', { name: 'Add' }).click();
      await card.getByTestId('env-row').filter({ hasText: 'API_HOST' }).waitFor();
      assert.equal(env.get('API_HOST'), ' https://x ');
      assert.equal(await card.getByPlaceholder('KEY').inputValue(), '');
      await card.getByRole('button', { name: 'Remove SUPABASE_ANON_KEY' }).click();
      await card.getByTestId('env-row').filter({ hasText: 'SUPABASE_ANON_KEY' }).waitFor({ state: 'detached' });
      assert.deepEqual(backend.callsOf('delete_env'), [{ projectId: P, key: 'SUPABASE_ANON_KEY' }]);
    });
  });

  test('the icon: generated, a failure in the toast, an upload stored or taken back', async () => {
    const { backend } = configBackend();
    const held = backend.defer('generate_icon');
    backend.fail('set_app_icon', 'The image could not be read.');
    await withPage({ backend }, async ({ page }) => {
      await openConfig(page);
      const config = page.getByTestId('config');
      await config.getByPlaceholder('Describe the icon you want…').fill('a blue leaf');
      await config.getByRole('button', { name: 'Generate with AI' }).click();
      const busy = config.getByRole('button', { name: 'Generating…' });
      assert.equal(await busy.isDisabled(), true);
      held[0].resolve(ICON);
      await config.getByRole('button', { name: 'Regenerate' }).waitFor();
      assert.deepEqual(backend.callsOf('generate_icon'), [{ projectId: P, prompt: 'a blue leaf' }]);
      assert.equal(
        await config.getByTestId('icon').locator('img').getAttribute('src'),
        `data:image/png;base64,${ICON}`,
      );

      backend.fail('generate_icon', 'The AI service is busy.');
      await config.getByRole('button', { name: 'Regenerate' }).click();
      await page.getByRole('alert').filter({ hasText: 'The AI service is busy.' }).waitFor();
      assert.equal(await config.getByTestId('icon').locator('img').count(), 1);

      // An upload that cannot be stored: the stored icon comes back, with the reason.
      const other = Buffer.concat([PNG_1PX, Buffer.from([0])]);
      await config.getByTestId('icon-file').setInputFiles({ name: 'mine.png', mimeType: 'image/png', buffer: other });
      await backend.waitFor('set_app_icon');
      assert.deepEqual(backend.callsOf('set_app_icon'), [{ projectId: P, data: other.toString('base64') }]);
      await page.getByRole('alert').filter({ hasText: 'The image could not be read.' }).waitFor();
      assert.equal(
        await config.getByTestId('icon').locator('img').getAttribute('src'),
        `data:image/png;base64,${ICON}`,
      );
    });
  });

  test('Supabase: find, pick, create, and each failure in the note', async () => {
    const { backend, env } = configBackend();
    backend
      .on('supabase_projects', [
        { name: 'notes-db', reference: 'ref1' },
        { name: '<b>x</b>', reference: 'ref2' },
      ])
      .on('supabase_keys', ({ projectRef }) =>
        projectRef === 'ref1'
          ? { url: 'https://ref1.supabase.co', anonKey: 'anon-ref1' }
          : { url: 'https://ref2.supabase.co', anonKey: '' },
      )
      .on('supabase_create', { url: 'https://new.supabase.co', anonKey: '', dbPassword: 'pw-secret' });
    await withPage({ backend }, async ({ page }) => {
      await openConfig(page);
      const card = page.getByTestId('supabase');
      const note = card.getByTestId('supabase-note');
      const url = card.getByPlaceholder('Project URL');
      const key = card.getByPlaceholder('anon / publishable key');
      assert.equal(await card.getByRole('button', { name: 'Connect' }).isDisabled(), true);

      await card.getByRole('button', { name: 'Find my projects' }).click();
      await note.filter({ hasText: 'Pick a project below.' }).waitFor();
      const select = card.getByRole('combobox');
      assert.deepEqual(await select.locator('option').allTextContents(), ['Select a project…', 'notes-db', '<b>x</b>']);
      await select.selectOption('ref1');
      await note.filter({ hasText: 'Filled from your Supabase project — press Connect.' }).waitFor();
      assert.deepEqual([await url.inputValue(), await key.inputValue()], ['https://ref1.supabase.co', 'anon-ref1']);
      await select.selectOption('');
      assert.equal(backend.callsOf('supabase_keys').length, 1);
      await select.selectOption('ref2');
      await note.filter({ hasText: 'URL filled — paste the anon / publishable key.' }).waitFor();
      assert.deepEqual([await url.inputValue(), await key.inputValue()], ['https://ref2.supabase.co', 'anon-ref1']);

      await card.getByRole('button', { name: 'Create new' }).click();
      await note
        .filter({ hasText: 'Project created — the key is still provisioning. Try Find my projects in a moment.' })
        .waitFor();
      assert.deepEqual(backend.callsOf('supabase_create'), [{ name: 'Notes Flow' }]);
      assert.equal(await url.inputValue(), 'https://new.supabase.co');
      assert.equal(env.get('SUPABASE_DB_PASSWORD'), 'pw-secret');
      assert.equal(await page.getByText('pw-secret').count(), 0);

      backend.fail(
        'supabase_projects',
        "You're not logged in to the Supabase CLI. Run `supabase login` in your terminal, then try again.",
      );
      await card.getByRole('button', { name: 'Find my projects' }).click();
      await note.filter({ hasText: "You're not logged in to the Supabase CLI." }).waitFor();
      backend.fail('set_env', 'keychain write failed');
      await card.getByRole('button', { name: 'Create new' }).click();
      await note.filter({ hasText: "Couldn't save the database password: keychain write failed" }).waitFor();
      backend.fail('supabase_keys', 'no such project');
      await select.selectOption('ref1');
      await note.filter({ hasText: 'no such project' }).waitFor();
    });
  });

  test('Connect hands the fields to the Build tab; Superwall too', async () => {
    const { backend, env } = configBackend();
    backend.defer('integrate_app');
    await withPage({ backend }, async ({ page }) => {
      await openConfig(page);
      await page.getByTestId('superwall').getByPlaceholder('Superwall API key').fill(' pk_live ');
      await page.getByTestId('superwall').getByRole('button', { name: 'Connect' }).click();
      await page.getByText('Connect Superwall').waitFor();
      assert.equal(env.get('SUPERWALL_API_KEY'), 'pk_live');

      await page.getByRole('tab', { name: 'Config' }).click();
      await page.getByTestId('superwall').getByTestId('connected').waitFor();
      const card = page.getByTestId('supabase');
      await card.getByPlaceholder('Project URL').fill('https://abc.supabase.co');
      await card.getByPlaceholder('anon / publishable key').fill('anon-1');
      await card.getByRole('button', { name: 'Connect' }).click();
      await backend.waitFor('integrate_app');
      assert.equal(await page.getByRole('tab', { name: 'Build' }).getAttribute('aria-selected'), 'true');
      assert.deepEqual([env.get('SUPABASE_URL'), env.get('SUPABASE_ANON_KEY')], ['https://abc.supabase.co', 'anon-1']);
    });
  });

  test('GitHub: device sign-in, the push line of this project, Save now, Disconnect', async () => {
    const { backend } = configBackend();
    const finish = backend
      .on('github_start_device', {
        device_code: 'dev-1',
        user_code: 'ABCD-1234',
        verification_uri: 'https://github.com/login/device',
        interval: 5,
      })
      .defer('github_finish_device');
    backend.on('github_push', { html_url: 'https://github.com/ada/notes' }).on('github_disconnect', null);
    await withPage({ backend }, async ({ page, opened, emit }) => {
      await openConfig(page);
      const card = page.getByTestId('github');
      await card.getByRole('button', { name: 'Connect GitHub' }).click();
      await card.getByTestId('user-code').filter({ hasText: 'ABCD-1234' }).waitFor();
      await card.getByText('Enter the code on GitHub, then come back here.').waitFor();
      assert.equal(await card.getByRole('button', { name: 'Waiting for GitHub…' }).isDisabled(), true);
      await backend.waitFor('github_finish_device');
      assert.deepEqual(opened, ['https://github.com/login/device']);
      assert.deepEqual(backend.callsOf('github_finish_device'), [{ deviceCode: 'dev-1', interval: 5 }]);
      finish[0].resolve('ada');
      await card.getByTestId('connected').filter({ hasText: 'ada' }).waitFor();

      await emit('tallox-github', { projectId: 'other', state: 'pushing', message: '', repoUrl: '' });
      assert.equal(await card.getByTestId('github-line').count(), 0);
      // GitHub's own words, not the status and body they came in.
      for (const [message, line] of [
        ['remote rejected', 'Save failed: remote rejected'],
        ['500: {"message":"GitHub is down"}', 'Save failed: GitHub is down'],
      ]) {
        await emit('tallox-github', { projectId: P, state: 'error', message, repoUrl: '' });
        await card.getByTestId('github-line').filter({ hasText: line }).waitFor();
        assert.equal((await card.getByTestId('github-line').textContent()).trim(), line);
      }
      await emit('tallox-github', {
        projectId: P,
        state: 'synced',
        message: '',
        repoUrl: 'https://github.com/ada/notes',
      });
      await card.getByText('Backed up to GitHub').waitFor();
      await card.getByRole('button', { name: 'https://github.com/ada/notes' }).click();
      assert.deepEqual(opened.at(-1), 'https://github.com/ada/notes');

      await card.getByRole('button', { name: 'Save now' }).click();
      await backend.waitFor('github_push');
      assert.deepEqual(backend.callsOf('github_push'), [{ projectId: P, name: 'Notes Flow' }]);
      await card.getByRole('button', { name: 'Disconnect' }).click();
      await card.getByRole('button', { name: 'Connect GitHub' }).waitFor();
    });
  });

  test('GitHub: an expired code stays on screen with the reason', async () => {
    const { backend } = configBackend();
    backend
      .on('github_start_device', {
        device_code: 'dev-1',
        user_code: 'WXYZ-0000',
        verification_uri: 'https://github.com/login/device',
        interval: 5,
      })
      .fail('github_finish_device', 'The code expired — try connecting again.');
    await withPage({ backend }, async ({ page }) => {
      await openConfig(page);
      const card = page.getByTestId('github');
      await card.getByRole('button', { name: 'Connect GitHub' }).click();
      await card.getByTestId('github-note').filter({ hasText: 'The code expired — try connecting again.' }).waitFor();
      await card.getByTestId('user-code').filter({ hasText: 'WXYZ-0000' }).waitFor();
      await card.getByRole('button', { name: 'Connect GitHub' }).waitFor();
    });
  });

  test('GitHub: an account the keychain cannot give, and a refused disconnect, say why', async () => {
    const unread = "Couldn't read the GitHub account from the Keychain: security: the keychain is locked";
    const kept = "Couldn't disconnect GitHub — the token is still in the Keychain: security: the keychain is locked";
    const { backend } = configBackend();
    backend.fail('github_status', unread);
    await withPage({ backend }, async ({ page }) => {
      await openConfig(page);
      const card = page.getByTestId('github');
      await card.getByTestId('github-note').filter({ hasText: unread }).waitFor();
    });
    const connected = configBackend().backend;
    connected.on('github_status', 'ada').fail('github_disconnect', kept);
    await withPage({ backend: connected }, async ({ page }) => {
      await openConfig(page);
      const card = page.getByTestId('github');
      await card.getByRole('button', { name: 'Disconnect' }).click();
      await page.getByRole('alert').filter({ hasText: kept }).waitFor();
      await card.getByTestId('connected').filter({ hasText: 'ada' }).waitFor();
    });
  });

  test('Delete asks first; the dim area leaves it open; Delete goes home', async () => {
    const { backend } = configBackend();
    backend.on('delete_project', null).on('delete_cloud_project', null);
    await withPage({ backend }, async ({ page }) => {
      await openConfig(page);
      await page.getByTestId('delete').getByRole('button', { name: 'Delete' }).click();
      const dialog = page.getByTestId('delete-confirm');
      await dialog.getByText("This can't be undone.").waitFor();
      await page.mouse.click(5, 400);
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.equal(backend.callsOf('delete_project').length, 0);
      await page.getByTestId('delete').getByRole('button', { name: 'Delete' }).click();
      await dialog.getByRole('button', { name: 'Delete' }).click();
      await backend.waitFor('delete_cloud_project');
      assert.deepEqual(backend.callsOf('delete_project'), [{ id: P }]);
      assert.equal(await page.getByTestId('main').getAttribute('data-route'), 'home');
    });
  });
});
