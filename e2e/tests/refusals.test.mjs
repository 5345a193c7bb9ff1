// Refusals of what the user did reach the toast, keep what was typed, and a
// load that failed is asked for again on the next visit, never in a loop.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage } from '../lib/fake_page.mjs';
import { everything } from '../lib/screens.mjs';

const REFUSED = "Couldn't read the stored file: bad json. It was left as it is.";

async function projectTab(page, name, testid) {
  await page.getByTestId('sidebar-projects').getByRole('button', { name: 'Notes Flow' }).click();
  await page.getByRole('tab', { name }).click();
  await page.getByTestId(testid).waitFor();
}

async function toastSays(page, text) {
  const toast = page.getByTestId('toast');
  await toast.filter({ hasText: text }).waitFor();
  assert.equal((await toast.locator('p').textContent()).trim(), text);
}

async function dismiss(page) {
  const toast = page.getByTestId('toast');
  await toast.getByRole('button', { name: 'Dismiss' }).click();
  await toast.waitFor({ state: 'detached' });
}

const envCard = (page) => page.getByTestId('env');
const permission = (page) => page.getByTestId('permission').locator('textarea');
const deviceTeam = (page) => page.getByTestId('apple-setup').getByLabel(/Device signing team/);

// Each case: the command refused, how the user gets there and acts, and what
// must still stand afterwards.
const CASES = [
  {
    cmd: 'set_env',
    open: (page) => projectTab(page, 'Config', 'env'),
    act: async (page) => {
      await envCard(page).getByPlaceholder('KEY').fill('API_TOKEN');
      await envCard(page).getByPlaceholder('value').fill('sk-secret-1');
      await envCard(page).getByRole('button', { name: 'Add' }).click();
    },
    kept: async (page) => {
      assert.equal(await envCard(page).getByPlaceholder('KEY').inputValue(), 'API_TOKEN');
      assert.equal(await envCard(page).getByPlaceholder('value').inputValue(), 'sk-secret-1');
    },
  },
  {
    cmd: 'delete_env',
    open: (page) => projectTab(page, 'Config', 'env-row'),
    act: (page) => envCard(page).getByRole('button', { name: 'Remove SUPABASE_URL' }).click(),
    kept: async (page) => assert.equal(await envCard(page).getByTestId('env-row').count(), 1),
  },
  {
    cmd: 'set_device_team',
    open: async (page) => {
      await page.getByTestId('account-button').click();
      await deviceTeam(page).locator('option', { hasText: 'Ada Dev (DEV2)' }).waitFor({ state: 'attached' });
    },
    act: (page) => deviceTeam(page).selectOption('DEV2'),
    // The list shows the team that is stored, not the refused choice.
    kept: async (page) => assert.equal(await deviceTeam(page).inputValue(), ''),
  },
  {
    cmd: 'set_permissions',
    open: (page) => projectTab(page, 'Ship', 'permission'),
    act: async (page) => {
      await permission(page).fill('Scans receipts to file them');
      await page.getByTestId('permissions').getByRole('button', { name: 'Save' }).click();
    },
    kept: async (page) => assert.equal(await permission(page).inputValue(), 'Scans receipts to file them'),
  },
  {
    cmd: 'set_aso',
    open: (page) => projectTab(page, 'Ship', 'aso-copy'),
    act: (page) => page.getByTestId('aso-copy').getByLabel('Subtitle').fill('Plans that stick'),

    kept: async (page) =>
      assert.equal(await page.getByTestId('aso-copy').getByLabel('Subtitle').inputValue(), 'Plans that stick'),
  },
  {
    cmd: 'get_aso',
    open: (page) => projectTab(page, 'Ship', 'aso-copy'),
    act: async () => {},
    kept: async (page) => assert.equal(await page.getByTestId('aso-copy').getByTestId('field-editor').count(), 0),
  },
  ...['get_brand', 'get_posts'].map((cmd) => ({
    cmd,
    open: (page) => projectTab(page, 'Brand', 'brand-tab'),
    act: async () => {},
    // Not marked loaded: the next visit asks again, and says so again.
    kept: async (page, backend) => {
      await dismiss(page);
      await page.getByRole('tab', { name: 'Build' }).click();
      await page.getByRole('tab', { name: 'Brand' }).click();
      await backend.waitFor(cmd, 2);
      await toastSays(page, REFUSED);
    },
  })),
  {
    cmd: 'delete_cloud_project',
    open: (page) => projectTab(page, 'Config', 'delete'),
    act: async (page) => {
      await page.getByTestId('delete').getByRole('button', { name: 'Delete' }).click();
      await page.getByTestId('delete-confirm').getByRole('button', { name: 'Delete' }).click();
    },
    kept: async (page, backend) => assert.equal(backend.callsOf('delete_project').length, 1),
  },
];

function refusingBackend(cmd) {
  return everything()
    .on('get_env', [{ key: 'SUPABASE_URL', value: 'https://x.supabase.co' }])
    .on('get_aso', { title: 'Notes', subtitle: '', description: 'Plan your day.', promotional: '', keywords: '' })
    .on('list_signing_teams', [
      { id: 'TEAM1', name: 'Ada Ltd' },
      { id: 'DEV2', name: 'Ada Dev' },
    ])
    .on('delete_project', null)
    .fail(cmd, REFUSED);
}

describe('a refusal reaches the user', () => {
  for (const c of CASES) {
    test(`a refused ${c.cmd} shows its message and keeps what was there`, async () => {
      const backend = refusingBackend(c.cmd);
      await withPage({ backend }, async ({ page }) => {
        await c.open(page);
        await c.act(page);
        await toastSays(page, REFUSED);
        await c.kept(page, backend);
      });
    });
  }
});

describe('a chat that cannot be loaded', () => {
  test('is asked for once per visit, and its Dismiss holds', async () => {
    const backend = everything().fail('load_chat', REFUSED);
    await withPage({ backend }, async ({ page, flush }) => {
      await projectTab(page, 'Build', 'conversation');
      await toastSays(page, REFUSED);
      await dismiss(page);
      await flush();
      assert.equal(await page.getByTestId('toast').count(), 0);
      assert.equal(backend.callsOf('load_chat').length, 1);

      await page.getByRole('tab', { name: 'Config' }).click();
      await page.getByRole('tab', { name: 'Build' }).click();
      await toastSays(page, REFUSED);
      await dismiss(page);
      await flush();
      assert.equal(await page.getByTestId('toast').count(), 0);
      assert.equal(backend.callsOf('load_chat').length, 2);
    });
  });
});
