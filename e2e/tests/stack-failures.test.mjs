// Failures against tallox-headless, signed in through the fake cloud: each
// said where it shows as an alert heard once (again for the same words), a
// damaged file said rather than shown as empty, a refused deletion staying.
// Files and folders are made to refuse with the immutable flag, which holds
// for root too; where the file system has none, those tests skip.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { screenshot } from '../lib/browser.mjs';
import { heardAlert, listen } from '../lib/heard.mjs';
import { cloudPublishableKey, startFake, startStack, storeSession } from '../lib/stack.mjs';

const USER = { id: 'user-1', email: 'ada@example.com', user_metadata: {} };
const TOKENS = { access_token: 'access-1', refresh_token: 'refresh-1' };

function immutable(path, on) {
  execFileSync('chattr', [on ? '+i' : '-i', path], { stdio: 'ignore' });
}

// Whether this machine's file system can refuse a change to a folder.
async function canRefuse() {
  const dir = await mkdtemp(join(tmpdir(), 'tallox-chattr-'));
  try {
    immutable(dir, true);
    immutable(dir, false);
    return true;
  } catch {
    return false;
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

describe('failures against the backend', () => {
  let cloud = null;
  let stack = null;
  let dataDir = null;
  const projects = {};
  let refusing = false;
  before(async () => {
    refusing = await canRefuse();
    const apikey = await cloudPublishableKey();
    cloud = await startFake('fake_cloud', {
      apikey,
      users: { [USER.id]: { email: USER.email, user_metadata: {} } },
      sessions: [{ user: USER.id, ...TOKENS }],
    });
    stack = await startStack({
      env: { TALLOX_TEST_CLOUD: cloud.origin },
      prepare: async ({ call, home }) => {
        await storeSession(home, { ...TOKENS, user: USER });
        dataDir = join(home, 'data/com.norvadyn.tallox');
        for (const name of ['Tide Notes', 'Kept Notes', 'Gone Notes']) {
          const project = await call('create_project', { name });
          projects[name] = { ...project, dir: join(dataDir, 'projects', project.id) };
        }
      },
    });
  });
  after(async () => {
    if (refusing && stack) execFileSync('chattr', ['-R', '-i', stack.home], { stdio: 'ignore' });
    await stack?.close();
    await cloud?.stop();
  });

  async function openTab(page, project, name) {
    await page.getByTestId('sidebar').getByRole('button', { name: project }).click();
    await page.getByRole('tab', { name }).click();
  }

  test('a damaged settings.json is said in the Apple setup and the readiness, and left as it is', async () => {
    const { page } = stack;
    const file = join(dataDir, 'settings.json');
    const damaged = '{"team_id": ';
    await writeFile(file, damaged);
    try {
      await page.getByTestId('account-button').click();
      const card = page.getByTestId('apple-setup');
      const failures = card.getByTestId('load-failure');
      await failures.nth(1).waitFor();
      const said = (await failures.allTextContents()).map((t) => t.replace('Try again', '').trim());
      assert.match(said[0], /^Couldn't read your Apple setup: .*settings\.json/);
      assert.match(said[1], /^Couldn't tell whether an App Store API key is saved: .*settings\.json/);
      assert.equal(await card.getByText('Select your team…').count(), 0);
      await screenshot(page, 'stack-failures-settings');

      const heard = await listen(page);
      await openTab(page, 'Tide Notes', 'Ship');
      const readiness = page.getByTestId('readiness');
      const failure = readiness.getByRole('alert');
      await failure.waitFor();
      const text = (await failure.textContent()).trim();
      assert.match(text, /^Couldn't check readiness: .*settings\.json/);
      await heardAlert(page, heard, text);
      assert.equal(await readiness.getByTestId('check').count(), 0);
      assert.equal(await readFile(file, 'utf8'), damaged);
    } finally {
      await rm(file, { force: true });
    }
  });

  test('Version & build: the rule twice and a refused version are each heard', async () => {
    const { page } = stack;
    await openTab(page, 'Tide Notes', 'Ship');
    const card = page.getByTestId('version-build');
    const save = card.getByRole('button', { name: 'Save' });
    const heard = await listen(page);
    await card.getByLabel('Build').fill('0');
    await save.click();
    await heardAlert(page, heard, 'Build must be a whole number ≥ 1.');
    await save.click();
    await heardAlert(page, heard, 'Build must be a whole number ≥ 1.', 2);
    await card.getByLabel('Build').fill('2');
    await card.getByLabel('Version').fill('one');
    await save.click();
    const refused = card.getByTestId('version-error');
    await refused.filter({ hasNotText: 'Build must' }).waitFor();
    const text = (await refused.textContent()).trim();
    await heardAlert(page, heard, text);
    await save.click();
    await heardAlert(page, heard, text, 2);
  });

  test("a caption refused over a damaged captions.json is heard in the studio's footer", async () => {
    const { page } = stack;
    const shots = join(projects['Tide Notes'].dir, 'workspace/.tallox-build/screenshots');
    await mkdir(shots, { recursive: true });
    await writeFile(
      join(shots, 'shot-1.png'),
      Buffer.from(
        'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
        'base64',
      ),
    );
    await openTab(page, 'Tide Notes', 'Ship');
    await page.getByRole('button', { name: 'Open studio' }).click();
    const studio = page.getByTestId('studio');
    const caption = studio.getByPlaceholder('Caption…');
    await caption.waitFor();
    await writeFile(join(shots, 'captions.json'), '{"shot-1.png": ');
    const heard = await listen(page);
    await caption.fill('Plan your week');
    await caption.press('Tab');
    const note = studio.getByTestId('studio-note');
    await note.getByText(/captions\.json/).waitFor();
    const text = (await note.textContent()).trim();
    await heardAlert(page, heard, text);
    await caption.fill('Plan your month');
    await caption.press('Tab');
    await heardAlert(page, heard, text, 2);
    assert.equal(await readFile(join(shots, 'captions.json'), 'utf8'), '{"shot-1.png": ');
    await page.keyboard.press('Escape');
  });

  test('a refused save in the Code tab is heard, the edit kept as not saved', async (t) => {
    if (!refusing) return t.skip('the file system cannot refuse a write to root');
    const { page } = stack;
    await openTab(page, 'Tide Notes', 'Code');
    const tree = page.getByTestId('code-tree');
    const file = tree.getByRole('button', { name: /\.swift$/ }).first();
    await file.waitFor();
    const name = (await file.textContent()).trim();
    await file.click();
    const editor = page.getByTestId('editor');
    await editor.waitFor();
    const path = await page.getByTestId('code-path').getAttribute('title');
    const onDisk = join(projects['Tide Notes'].dir, 'workspace', path);
    immutable(onDisk, true);
    try {
      await editor.fill('// mine\n');
      const heard = await listen(page);
      await page.getByRole('button', { name: 'Save', exact: true }).click();
      const failure = page.getByTestId('save-error');
      await failure.waitFor();
      const text = (await failure.textContent()).trim();
      assert.ok(text.startsWith(`Couldn't save ${name}: `), text);
      await heardAlert(page, heard, text);
      assert.match(await page.getByTestId('modified').textContent(), /Not saved/);
      assert.equal(await editor.inputValue(), '// mine\n');
      assert.notEqual(await readFile(onDisk, 'utf8'), '// mine\n');
    } finally {
      immutable(onDisk, false);
    }
  });

  test('a refused deletion stays on the project, says why, and the project stays listed', async (t) => {
    if (!refusing) return t.skip('the file system cannot refuse a move to root');
    const { page } = stack;
    const { dir } = projects['Kept Notes'];
    immutable(dir, true);
    try {
      await openTab(page, 'Kept Notes', 'Config');
      const heard = await listen(page);
      await page.getByTestId('delete').getByRole('button', { name: 'Delete' }).click();
      await page.getByTestId('delete-confirm').getByRole('button', { name: 'Delete' }).click();
      const failure = page.getByTestId('delete-failure');
      await failure.waitFor();
      const text = (await failure.textContent()).trim();
      assert.ok(text.startsWith('The project was not deleted: '), text);
      await heardAlert(page, heard, text);
      assert.equal(await page.getByTestId('config').count(), 1, 'still on the project');
      await screenshot(page, 'stack-failures-delete-refused');
      const listed = await stack.call('list_projects');
      assert.ok(listed.some((p) => p.id === projects['Kept Notes'].id));
      await page.getByTestId('sidebar').getByRole('button', { name: 'Kept Notes' }).waitFor();
    } finally {
      immutable(dir, false);
    }
  });

  test('a deletion whose clean-up failed goes Home and says what was left', async (t) => {
    if (!refusing) return t.skip('the file system cannot refuse a removal to root');
    const { page } = stack;
    const stuck = join(projects['Gone Notes'].dir, 'workspace/stuck');
    await mkdir(stuck);
    await writeFile(join(stuck, 'file'), 'x');
    immutable(stuck, true);
    await openTab(page, 'Gone Notes', 'Config');
    const heard = await listen(page);
    await page.getByTestId('delete').getByRole('button', { name: 'Delete' }).click();
    await page.getByTestId('delete-confirm').getByRole('button', { name: 'Delete' }).click();
    await page.getByTestId('home').waitFor();
    const toast = page.getByTestId('toast').locator('p');
    await toast.waitFor();
    const text = (await toast.textContent()).trim();
    assert.match(text, /^The project was deleted, but /);
    await heardAlert(page, heard, text);
    assert.equal(await page.getByTestId('sidebar').getByRole('button', { name: 'Gone Notes' }).count(), 0);
    const asked = (await cloud.requests()).map((r) => `${r.method} ${r.path}`);
    assert.ok(
      asked.some((r) => r.startsWith('DELETE') && r.includes(projects['Gone Notes'].id)),
      asked.join('\n'),
    );
  });
});
