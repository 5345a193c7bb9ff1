// A project's Config tab against tallox-headless: the GitHub card through the
// fake GitHub's device flow and a push into its repositories (and a push it
// refuses), values that cannot be read, and an uploaded icon made square by
// the `sips` stand-in and shown back.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFile, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { screenshot } from '../lib/browser.mjs';
import { pngSize, solidPng } from '../lib/png.mjs';
import { startFake, startStack, waitUntil } from '../lib/stack.mjs';

// The app never polls faster than every five seconds; one pending answer
// before the token keeps the wait short while still going round once.
const DEVICE = {
  device_code: 'dev-code-1',
  user_code: 'WDJB-MJHT',
  verification_uri: 'http://127.0.0.1/login/device',
  expires_in: 900,
  interval: 5,
};
const DEVICE_WAIT = 30_000;
// A failure from before, unrelated to what the test looks at: the icon asked
// of the AI service while signed out.
const OLDER = 'Please sign in to use AI generation.';
const REFUSED = 'Must have admin rights to Repository.';

describe('Config against the backend', () => {
  let github = null;
  let stack = null;
  let project = null;
  let projectDir = null;
  before(async () => {
    github = await startFake('fake_github', {
      repos: 'repos',
      login: 'ada-codes',
      scripts: {
        device: { json: DEVICE },
        token: [
          { json: { error: 'authorization_pending' } },
          { json: { access_token: 'fake-token', token_type: 'bearer', scope: 'repo' } },
        ],
        // The first push makes the repository; the next is refused.
        create_repo: [null, { status: 403, json: { message: REFUSED, documentation_url: 'https://docs.github.com' } }],
      },
    });
    stack = await startStack({
      env: { TALLOX_TEST_GITHUB_WEB: github.origin, TALLOX_TEST_GITHUB_API: github.origin },
      prepare: async ({ call, home }) => {
        project = await call('create_project', { name: 'Tide Notes' });
        projectDir = join(home, 'data/com.norvadyn.tallox/projects', project.id);
      },
    });
  });
  after(async () => {
    await stack?.close();
    await github?.stop();
  });

  async function openConfig(page) {
    await page.getByTestId('sidebar').getByRole('button', { name: 'Tide Notes' }).click();
    await page.getByRole('tab', { name: 'Config' }).click();
    await page.getByTestId('config').waitFor();
  }

  // Puts an older, unrelated failure in the toast.
  async function olderToast(page) {
    await page.getByRole('button', { name: 'Generate with AI' }).click();
    await page.getByTestId('toast').getByText(OLDER).waitFor();
  }

  // The one alert on the page says `text`: the toast's older message went.
  async function onlyAlertSays(page, text) {
    await page.getByTestId('toast').waitFor({ state: 'detached' });
    const alerts = page.getByRole('alert');
    assert.deepEqual(await alerts.allTextContents().then((all) => all.map((t) => t.trim())), [text]);
  }

  test('GitHub: the device code, the account once authorized, and Save now pushes the workspace', async () => {
    const { page } = stack;
    await openConfig(page);
    const card = page.getByTestId('github');
    await card.getByRole('button', { name: 'Connect GitHub' }).click();
    await card.getByTestId('user-code').filter({ hasText: 'WDJB-MJHT' }).waitFor();
    await waitUntil(async () => (await stack.opened()).length > 0);
    assert.deepEqual(await stack.opened(), [[DEVICE.verification_uri]]);
    await screenshot(page, 'stack-config-github-code');

    await card.getByTestId('connected').filter({ hasText: 'ada-codes' }).waitFor({ timeout: DEVICE_WAIT });
    const asked = (await github.requests()).map((r) => [r.method, r.path, r.auth]);
    assert.deepEqual(asked, [
      ['POST', '/login/device/code', 'missing'],
      ['POST', '/login/oauth/access_token', 'missing'],
      ['POST', '/login/oauth/access_token', 'missing'],
      ['GET', '/user', 'ok'],
    ]);

    await card.getByRole('button', { name: 'Save now' }).click();
    const repoUrl = `${github.origin}/ada-codes/tide-notes`;
    await card.getByText('Backed up to GitHub').waitFor({ timeout: 60_000 });
    await card.getByRole('button', { name: repoUrl }).waitFor();
    await screenshot(page, 'stack-config-github');
    assert.equal(await card.getByRole('alert').count(), 0);

    // What the fake's repository holds is the project's workspace.
    const bare = join(github.dir, 'repos/ada-codes/tide-notes.git');
    const files = execFileSync('git', ['--git-dir', bare, 'ls-tree', '-r', '--name-only', 'HEAD'], {
      encoding: 'utf8',
    }).split('\n');
    assert.ok(
      files.some((f) => f.endsWith('.swift')),
      files.join(', '),
    );
    const pushes = (await github.requests()).filter((r) => r.path.includes('.git/'));
    assert.ok(pushes.length > 0 && pushes.every((r) => r.auth === 'ok'), JSON.stringify(pushes));
  });

  test('a refused push is said on the card, heard once, and the older toast goes', async () => {
    const { page } = stack;
    const card = page.getByTestId('github');
    await olderToast(page);
    await card.getByRole('button', { name: 'Save now' }).click();
    const said = `Save failed: ${REFUSED}`;
    await card.getByRole('alert').filter({ hasText: said }).waitFor({ timeout: 60_000 });
    await onlyAlertSays(page, said);
    await screenshot(page, 'stack-config-github-refused');

    await card.getByRole('button', { name: 'Disconnect' }).click();
    await card.getByRole('button', { name: 'Connect GitHub' }).waitFor();
    assert.equal(await stack.call('github_status'), null);
  });

  test('a damaged env.json shows as values that could not be read, never as none', async () => {
    const { page } = stack;
    const envFile = join(projectDir, 'env.json');
    const damaged = '["API_URL", ';
    await openConfig(page);
    await olderToast(page);
    await writeFile(envFile, damaged);
    try {
      // The card reads the values as it is shown again.
      await page.getByRole('tab', { name: 'Ship' }).click();
      await openConfig(page);
      const card = page.getByTestId('env');
      const failure = card.getByTestId('load-failure');
      await failure.waitFor();
      // Heard once, by the file's name: the data folder's path is nowhere.
      const said = (await failure.locator('p').textContent()).trim();
      assert.match(
        said,
        /^Couldn't read the environment variables: Couldn't read env\.json: .+\. It was left as it is\.$/,
      );
      await onlyAlertSays(page, said);
      assert.ok(!(await page.getByTestId('status-region').textContent()).includes(stack.home));
      assert.equal(await card.getByTestId('env-row').count(), 0);
      assert.equal(await card.getByPlaceholder('KEY').count(), 0, 'no empty list to add to');
      assert.equal(await readFile(envFile, 'utf8'), damaged);
      await screenshot(page, 'stack-config-env-unreadable');

      // Once the file is gone there are no values, and Try again shows that.
      await rm(envFile);
      await failure.getByRole('button', { name: 'Try again' }).click();
      await card.getByPlaceholder('KEY').waitFor();
      assert.equal(await card.getByTestId('load-failure').count(), 0);
    } finally {
      await rm(envFile, { force: true });
    }
  });

  test('an uploaded icon is stored square at 1024 and shown back after a reload', async () => {
    const { page } = stack;
    await openConfig(page);
    const icon = page.getByTestId('config').getByTestId('icon');
    await icon.getByText('No icon').waitFor();
    const upload = solidPng(300, 200, [200, 80, 40]);
    await page.getByTestId('icon-file').setInputFiles({ name: 'wide.png', mimeType: 'image/png', buffer: upload });
    await icon.locator('img').waitFor();
    // The page shows the upload at once; the store finishes in the backend.
    const stored = () => stack.call('get_app_icon', { projectId: project.id });
    await waitUntil(async () => (await stored()) !== '', { what: 'the icon to be stored' });

    await stack.reopen();
    await openConfig(page);
    await icon.locator('img').waitFor();
    const src = await icon.locator('img').getAttribute('src');
    assert.match(src, /^data:image\/png;base64,/);
    assert.deepEqual(pngSize(Buffer.from(src.split(',')[1], 'base64')), { width: 1024, height: 1024 });
    assert.equal(await stored(), src.split(',')[1]);
    await screenshot(page, 'stack-config-icon');
  });
});
