// Signing in from the page against tallox-headless and the fake cloud: the
// browser sign-in through the `open` record and the loopback callback (and a
// second press while it waits), the user in the sidebar, the sync it starts,
// a sync that cannot send a damaged file, and signing out.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createServer } from 'node:net';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { screenshot } from '../lib/browser.mjs';
import { cloudPublishableKey, startFake, startStack, waitUntil } from '../lib/stack.mjs';

// No avatar service runs: the page is only checked for the address it shows.
const AVATAR = 'http://127.0.0.1:9';
const USER = { email: 'Ada@Example.com', user_metadata: {} };
const RESTORED = {
  user_id: 'user-1',
  id: 'harbor-log-1700000000000',
  name: 'Harbor Log',
  bundle_id: 'com.example.harborlog',
};
const BACKED_UP = 'struct HarborView {}\n';

// Sign-in's callback listens on this fixed port: a program outside the tests
// that holds it is named, not waited for.
async function requireFreePort(port) {
  const server = createServer();
  await new Promise((done, fail) => {
    server.once('error', (error) =>
      fail(
        error.code === 'EADDRINUSE'
          ? new Error(`Port ${port} is busy: another program listens on it, so the sign-in tests cannot run.`)
          : error,
      ),
    );
    server.listen(port, '127.0.0.1', done);
  });
  await new Promise((done) => server.close(done));
}

// The code backup of the cloud's project: a zip of its workspace folder.
async function codeBackup(dir) {
  await mkdir(join(dir, 'backup/workspace/TalloxApp'), { recursive: true });
  await writeFile(join(dir, 'backup/workspace/TalloxApp/HarborView.swift'), BACKED_UP);
  execFileSync('zip', ['-qr', '../code.zip', 'workspace'], { cwd: join(dir, 'backup') });
  return join(dir, 'code.zip');
}

describe('account against the fake cloud', () => {
  let cloud = null;
  let stack = null;
  let local = null;
  let callbackText = null;
  let dir = null;
  before(async () => {
    await requireFreePort(8765);
    dir = await mkdtemp(join(tmpdir(), 'tallox-account-'));
    cloud = await startFake('fake_cloud', {
      apikey: await cloudPublishableKey(),
      users: { 'user-1': USER },
      tables: { projects: [RESTORED] },
      objects: { [`app-code/user-1/${RESTORED.id}.zip`]: await codeBackup(dir) },
    });
    stack = await startStack({
      env: { TALLOX_TEST_CLOUD: cloud.origin, TALLOX_TEST_AVATAR: AVATAR },
      prepare: async ({ call }) => {
        local = await call('create_project', { name: 'Tide Notes' });
      },
    });
  });
  after(async () => {
    await stack?.close();
    await cloud?.stop();
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  const routes = async () => (await cloud.requests()).map((r) => r.route);
  const cloudState = async () => (await fetch(`${cloud.origin}/__state`)).json();

  test('sign in through the browser until the user shows and a sync has run', async () => {
    const { page, context } = stack;
    const sidebar = page.getByTestId('sidebar');
    const signIn = sidebar.getByRole('button', { name: 'Sign in with Apple' });
    await signIn.click();

    await waitUntil(async () => (await stack.opened()).length > 0, { what: 'the browser to be opened' });
    const [[authorize]] = await stack.opened();
    // The page says that it waits, in the sidebar and to a listener.
    const waiting = 'Waiting for the browser — finish signing in there.';
    await sidebar.getByTestId('sign-in-note').filter({ hasText: waiting }).waitFor();
    assert.equal(await page.getByTestId('status-region').textContent(), waiting);
    // Pressed again, the port is the waiting sign-in's own: the browser opens
    // on the same address again, and nothing failed.
    await signIn.click();
    await waitUntil(async () => (await stack.opened()).length > 1, { what: 'the browser to be opened again' });
    assert.deepEqual(await stack.opened(), [[authorize], [authorize]]);
    assert.equal(await page.getByRole('alert').count(), 0);
    const address = new URL(authorize);
    assert.equal(address.origin + address.pathname, `${cloud.origin}/auth/v1/authorize`);
    assert.equal(address.searchParams.get('provider'), 'apple');
    assert.equal(address.searchParams.get('redirect_to'), 'http://127.0.0.1:8765/auth/callback');

    // The person's browser: the cloud sends it back to the app's callback.
    const tab = await context.newPage();
    await tab.goto(authorize);
    assert.match(tab.url(), /^http:\/\/127\.0\.0\.1:8765\/auth\/callback\?code=/);
    callbackText = await tab.locator('h2').textContent();
    await screenshot(tab, 'stack-account-callback');
    await tab.close();

    const account = page.getByTestId('account-button');
    await account.waitFor();
    assert.equal(await page.getByRole('alert').count(), 0, 'no failure left behind');
    assert.notEqual(await page.getByTestId('status-region').textContent(), waiting);
    const hash = createHash('sha256').update('ada@example.com').digest('hex');
    const user = await stack.call('current_user');
    assert.equal(user.user_metadata.avatar_url, `${AVATAR}/avatar/${hash}?d=404&s=160`);
    // That address has no picture to give here (as the avatar service answers
    // 404 for a user without one): the initial shows, never a broken image.
    await account.getByTestId('avatar-initial').filter({ hasText: /^A$/ }).waitFor();
    await page.getByTestId('sync-state').filter({ hasText: 'Backed up' }).waitFor();

    // The sync restored the cloud's project and pushed the local one.
    await sidebar.getByRole('button', { name: 'Harbor Log' }).waitFor();
    await sidebar.getByRole('button', { name: 'Tide Notes' }).waitFor();
    const seen = await routes();
    assert.deepEqual(seen.slice(0, 2), ['authorize', 'token:pkce']);
    for (const route of ['select:projects', 'object:get', 'upsert:projects'])
      assert.ok(seen.includes(route), `${route} in ${seen.join(', ')}`);
    assert.ok(
      (await cloud.requests())
        .filter((r) => r.route !== 'authorize' && r.route !== 'token:pkce')
        .every((r) => r.apikey === 'ok' && r.auth === 'ok'),
      'every request after sign-in carries the key and the session',
    );
    const stored = (await cloudState()).tables.projects.map((row) => [row.id, row.name, row.user_id]).sort();
    assert.deepEqual(stored, [
      [RESTORED.id, RESTORED.name, 'user-1'],
      [local.id, 'Tide Notes', 'user-1'],
    ]);
    await screenshot(page, 'stack-account');

    // Its code came back from the backup.
    await sidebar.getByRole('button', { name: 'Harbor Log' }).click();
    await page.getByRole('tab', { name: 'Code' }).click();
    await page.getByTestId('code-tree').getByRole('button', { name: 'HarborView.swift' }).click();
    await page.waitForFunction((text) => document.querySelector('[data-testid=editor]')?.value === text, BACKED_UP);
  });

  test('the callback page reads as the app wrote it', () => {
    assert.equal(callbackText, 'Signed in to tallox — you can close this tab.');
  });

  test('Sync now with a damaged env.json names the file and the project, never the data folder', async () => {
    const { page } = stack;
    const envFile = join(stack.home, 'data/com.norvadyn.tallox/projects', local.id, 'env.json');
    await writeFile(envFile, '["API_URL", ');
    try {
      await page.getByTestId('account-button').click();
      await page.getByTestId('account').getByRole('button', { name: 'Sync now' }).click();
      const toast = page.getByTestId('toast');
      await toast.waitFor();
      const said = (await toast.locator('p').textContent()).trim();
      assert.match(
        said,
        /Didn't send the environment values of “Tide Notes”: Couldn't read env\.json: .+\. It was left as it is\./,
      );
      assert.ok(!said.includes(stack.home), said);
      assert.ok(!(await page.getByTestId('status-region').textContent()).includes(stack.home));
      await toast.getByRole('button', { name: 'Dismiss' }).click();
      await toast.waitFor({ state: 'detached' });
    } finally {
      await rm(envFile, { force: true });
    }
  });

  test('sign out clears the user; the next start is signed out', async () => {
    const { page } = stack;
    await page.getByTestId('account-button').click();
    const card = page.getByTestId('account');
    await card.getByText('Ada@Example.com').waitFor();
    await card.getByRole('button', { name: 'Sign out' }).click();
    const sidebar = page.getByTestId('sidebar');
    await sidebar.getByRole('button', { name: 'Sign in with Apple' }).waitFor();
    assert.equal(await page.getByTestId('account-button').count(), 0);
    assert.equal(await page.getByTestId('sync-state').count(), 0);

    await stack.reopen();
    await sidebar.getByRole('button', { name: 'Sign in with Apple' }).waitFor();
    assert.equal(await page.getByTestId('account-button').count(), 0);
    assert.equal(await stack.call('current_user'), null);
  });
});
