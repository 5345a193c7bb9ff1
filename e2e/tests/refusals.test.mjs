// Refusals of what the user did say what was not done, keep what was typed,
// and a load that failed is asked for again on the next visit, never in a loop.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage } from '../lib/fake_page.mjs';
import { everything } from '../lib/screens.mjs';

const REFUSED = "Couldn't read the stored file: bad json. It was left as it is.";
const STORED_COPY = { title: 'Notes', subtitle: '', description: 'Plan your day.', promotional: '', keywords: '' };

async function projectTab(page, name, testid) {
  await page.getByTestId('sidebar-projects').getByRole('button', { name: 'Notes Flow' }).click();
  await page.getByRole('tab', { name }).click();
  await page.getByTestId(testid).waitFor();
}

async function saysIn(place, text) {
  await place.filter({ hasText: text }).waitFor();
  assert.equal((await place.textContent()).trim(), text);
}

const toastSays = (page, text) => saysIn(page.getByTestId('toast').locator('p'), text);

async function dismiss(page) {
  const toast = page.getByTestId('toast');
  await toast.getByRole('button', { name: 'Dismiss' }).click();
  await toast.waitFor({ state: 'detached' });
}

const envCard = (page) => page.getByTestId('env');
const permission = (page) => page.getByTestId('permission').locator('textarea');
const appleSetup = (page) => page.getByTestId('apple-setup');
const deviceTeam = (page) => appleSetup(page).getByLabel(/Device signing team/);
const subtitle = (page) => page.getByTestId('aso-copy').getByLabel('Subtitle');
const logs = (page) => page.getByRole('dialog', { name: 'Logs' });

// Each case: the command refused, how the user gets there and acts, what the
// page says (in the toast unless `shown` names another place), and what must
// still stand afterwards.
const CASES = [
  {
    cmd: 'set_env',
    open: (page) => projectTab(page, 'Config', 'env'),
    act: async (page) => {
      await envCard(page).getByPlaceholder('KEY').fill('API_TOKEN');
      await envCard(page).getByPlaceholder('value').fill('sk-secret-1');
      await envCard(page).getByRole('button', { name: 'Add' }).click();
    },
    says: `Couldn't save the value API_TOKEN: ${REFUSED}`,
    kept: async (page) => {
      assert.equal(await envCard(page).getByPlaceholder('KEY').inputValue(), 'API_TOKEN');
      assert.equal(await envCard(page).getByPlaceholder('value').inputValue(), 'sk-secret-1');
    },
  },
  {
    cmd: 'delete_env',
    open: (page) => projectTab(page, 'Config', 'env-row'),
    act: (page) => envCard(page).getByRole('button', { name: 'Remove SUPABASE_URL' }).click(),
    says: `Couldn't remove the value SUPABASE_URL: ${REFUSED}`,
    kept: async (page) => assert.equal(await envCard(page).getByTestId('env-row').count(), 1),
  },
  {
    cmd: 'set_device_team',
    open: async (page) => {
      await page.getByTestId('account-button').click();
      await deviceTeam(page).locator('option', { hasText: 'Ada Dev (DEV2)' }).waitFor({ state: 'attached' });
    },
    act: (page) => deviceTeam(page).selectOption('DEV2'),
    says: `Couldn't save the device signing team: ${REFUSED}`,
    // The list shows the team that is stored, not the refused choice.
    kept: async (page) => assert.equal(await deviceTeam(page).inputValue(), ''),
  },
  {
    cmd: 'set_settings',
    open: (page) => page.getByTestId('account-button').click(),
    act: async (page) => {
      await appleSetup(page).getByLabel('Bundle prefix').fill('com.ada');
      await appleSetup(page).getByRole('button', { name: 'Save', exact: true }).click();
    },
    says: `Couldn't save the Apple setup: ${REFUSED}`,
    shown: (page) => appleSetup(page).getByTestId('settings-save-error'),
    kept: async (page) => {
      assert.equal(await appleSetup(page).getByLabel('Bundle prefix').inputValue(), 'com.ada');
      assert.equal(await appleSetup(page).getByRole('button', { name: 'Saved' }).count(), 0);
    },
  },
  {
    cmd: 'sign_out',
    open: (page) => page.getByTestId('account-button').click(),
    act: (page) => page.getByTestId('account').getByRole('button', { name: 'Sign out' }).click(),
    says: `Couldn't sign out — you're still signed in as ada@example.com: ${REFUSED}`,
    shown: (page) => page.getByTestId('account').getByTestId('sign-out-error'),
    // The session stayed, and so does the account on the page.
    kept: async (page) => {
      await page.getByTestId('account').getByText('ada@example.com', { exact: true }).waitFor();
      await page.getByTestId('account-button').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Sign in with Apple' }).count(), 0);
    },
  },
  {
    cmd: 'set_permissions',
    open: (page) => projectTab(page, 'Ship', 'permission'),
    act: async (page) => {
      await permission(page).fill('Scans receipts to file them');
      await page.getByTestId('permissions').getByRole('button', { name: 'Save' }).click();
    },
    says: `Couldn't save the permission descriptions: ${REFUSED}`,
    kept: async (page) => assert.equal(await permission(page).inputValue(), 'Scans receipts to file them'),
  },
  {
    cmd: 'set_aso',
    open: (page) => projectTab(page, 'Ship', 'aso-copy'),
    act: (page) => subtitle(page).fill('Plans that stick'),
    says: `Couldn't save the App Store copy: ${REFUSED}`,
    // The unsaved edit outlives a visit to another tab, saying it is not
    // saved, until it is discarded for the stored copy.
    kept: async (page, backend) => {
      assert.equal(await subtitle(page).inputValue(), 'Plans that stick');
      await page.getByRole('tab', { name: 'Brand' }).click();
      await page.getByTestId('brand-tab').waitFor();
      await page.getByRole('tab', { name: 'Ship' }).click();
      const unsaved = page.getByTestId('aso-copy').getByTestId('copy-unsaved');
      await unsaved.getByText(`Couldn't save the App Store copy: ${REFUSED}`).waitFor();
      assert.equal(await subtitle(page).inputValue(), 'Plans that stick');
      // The stored copy is read again only once focus has settled after the
      // button went, as with a backend slower than the page.
      const rereads = backend.defer('get_aso');
      await unsaved.getByRole('button', { name: 'Discard changes' }).focus();
      await page.keyboard.press('Enter');
      await backend.waitFor('get_aso', 2);
      await page.waitForFunction(() => document.activeElement !== document.body, null, { timeout: 10_000 });
      rereads[0].resolve(STORED_COPY);
      await page.waitForFunction(
        () => document.querySelector('[data-testid=aso-copy] [aria-label=Subtitle]')?.value === '',
      );
      assert.equal(await unsaved.count(), 0);
      // Focus is on the generate button, where the card starts over.
      const generate = page.getByTestId('aso-copy').getByRole('button').first();
      const at = await page.evaluate(() => document.activeElement?.textContent.trim());
      assert.equal(await generate.evaluate((el) => el === document.activeElement), true, `focus is on "${at}"`);
    },
  },
  {
    cmd: 'clear_log',
    open: async (page) => {
      await projectTab(page, 'Build', 'device-bar');
      await page.getByTestId('device-bar').getByRole('button', { name: 'Logs' }).click();
      await logs(page).getByText('hello').waitFor();
    },
    act: (page) => logs(page).getByRole('button', { name: 'Clear' }).click(),
    says: `Couldn't clear the console log: ${REFUSED}`,
    // Said in the logs, over which nothing else is heard.
    shown: (page) => logs(page).getByTestId('logs-note'),
    // The log is still there, so it is shown again.
    kept: (page) => logs(page).getByText('hello').waitFor(),
  },
  {
    cmd: 'get_aso',
    open: (page) => projectTab(page, 'Ship', 'aso-copy'),
    act: async () => {},
    says: REFUSED,
    kept: async (page) => assert.equal(await page.getByTestId('aso-copy').getByTestId('field-editor').count(), 0),
  },
  ...['get_brand', 'get_posts'].map((cmd) => ({
    cmd,
    open: (page) => projectTab(page, 'Brand', 'brand-tab'),
    act: async () => {},
    says: REFUSED,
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
    says: `The project was deleted on this Mac, but its cloud copy was not: ${REFUSED}`,
    kept: async (page, backend) => assert.equal(backend.callsOf('delete_project').length, 1),
  },
];

function refusingBackend(cmd) {
  return everything()
    .on('get_env', [{ key: 'SUPABASE_URL', value: 'https://x.supabase.co' }])
    .on('get_aso', STORED_COPY)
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
        if (c.shown) await saysIn(c.shown(page), c.says);
        else await toastSays(page, c.says);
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
