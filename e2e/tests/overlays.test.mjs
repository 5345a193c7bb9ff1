// The frame, the logs overlay, the error toast and the update banner on the
// built page with a scripted backend.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBackend, withPage } from '../lib/fake_page.mjs';

const P = 'notes-1';
const PROJECT = { id: P, name: 'Notes Flow', bundle_id: 'com.example.notes', created_at: 1 };

async function openProject(page) {
  await page.getByTestId('sidebar-projects').getByRole('button', { name: 'Notes Flow' }).click();
  await page.getByTestId('device-bar').waitFor();
}

describe('logs overlay', () => {
  test('shows both logs as text, streams the console, clears, copies and opens', async () => {
    let consoleReads = 0;
    const backend = new FakeBackend().on('list_projects', [PROJECT]);
    backend.on('read_build_log', '** BUILD SUCCEEDED **\n<b>not bold</b>');
    backend.on('read_console_log', () => `<script>window.__pwned=1</script>line ${++consoleReads}`);
    backend.on('clear_log', null).on('open_console_log', null);

    await withPage({ backend }, async ({ page, flush }) => {
      await openProject(page);
      // The overlay's timers run on the test's clock.
      await page.clock.install();
      await page.getByTestId('device-bar').getByRole('button', { name: 'Logs' }).click();
      const logs = page.getByTestId('logs');
      const body = logs.getByTestId('logs-body');
      assert.deepEqual(await backend.waitFor('read_build_log'), [{ id: P }]);

      // The console refreshes every second while shown.
      await page.clock.runFor(2000);
      await backend.waitFor('read_console_log', 3);
      await body.filter({ hasText: /^<script>window\.__pwned=1<\/script>line \d+$/ }).waitFor();
      assert.equal(await page.evaluate(() => window.__pwned), undefined);

      await logs.getByRole('tab', { name: 'Build' }).click();
      assert.equal(await body.textContent(), '** BUILD SUCCEEDED **\n<b>not bold</b>');
      await flush();
      const seen = backend.callsOf('read_console_log').length;
      await page.clock.runFor(5000);
      await flush();
      assert.equal(backend.callsOf('read_console_log').length, seen, 'the console stops refreshing on the Build tab');

      await logs.getByRole('button', { name: 'Copy' }).click();
      await page.waitForFunction(async () => (await navigator.clipboard.readText()).includes('BUILD SUCCEEDED'));

      await logs.getByRole('button', { name: 'Clear' }).click();
      assert.equal(await body.textContent(), 'No output yet.');
      assert.deepEqual(backend.callsOf('clear_log'), [{ id: P, which: 'build' }]);

      await logs.getByRole('tab', { name: 'Console' }).click();
      await logs.getByRole('button', { name: 'Open' }).click();
      assert.deepEqual(await backend.waitFor('open_console_log'), [{ id: P }]);

      await logs.getByRole('button', { name: 'Close' }).last().click();
      await logs.waitFor({ state: 'detached' });
    });
  });

  test("logs not there yet show the backend's words; Open says why it could not", async () => {
    const backend = new FakeBackend().on('list_projects', [PROJECT]);
    backend.fail('read_build_log', 'No build log yet — run a build first.');
    backend.fail('read_console_log', 'No console output yet — run the app on the simulator and interact with it.');
    backend.fail('open_build_log', 'No build log yet — run a build first.');
    await withPage({ backend }, async ({ page }) => {
      await openProject(page);
      await page.getByTestId('device-bar').getByRole('button', { name: 'Logs' }).click();
      const body = page.getByTestId('logs-body');
      await body
        .filter({ hasText: 'No console output yet — run the app on the simulator and interact with it.' })
        .waitFor();
      await page.getByTestId('logs').getByRole('tab', { name: 'Build' }).click();
      await body.filter({ hasText: 'No build log yet — run a build first.' }).waitFor();
      // No log yet is no failure.
      assert.equal(await page.getByRole('alert').count(), 0);
      await page.getByTestId('logs').getByRole('button', { name: 'Open' }).click();
      await backend.waitFor('open_build_log');
      await page
        .getByTestId('logs')
        .getByRole('alert')
        .filter({ hasText: "Couldn't open the log: No build log yet — run a build first." })
        .waitFor();
    });
  });
});

describe('error toast', () => {
  test('keeps the latest error until dismissed', async () => {
    let n = 0;
    const backend = new FakeBackend().on('create_project', () => {
      throw `failure ${++n}`;
    });
    await withPage({ backend }, async ({ page }) => {
      await page.getByPlaceholder(/Describe your iOS app idea/).fill('A habit tracker');
      const build = page.getByRole('button', { name: 'Build', exact: true });
      await build.click();
      await page.getByRole('alert').filter({ hasText: 'failure 1' }).waitFor();
      await build.click();
      await page.getByRole('alert').filter({ hasText: 'failure 2' }).waitFor();
      assert.equal(await page.getByRole('alert').count(), 1);
      await page.getByRole('alert').getByRole('button', { name: 'Dismiss' }).click();
      await page.getByRole('alert').waitFor({ state: 'detached' });
    });
  });
});

describe('update banner', () => {
  test('offers Restart after an update and can be dismissed', async () => {
    const backend = new FakeBackend();
    await withPage({ backend }, async ({ page, emit }) => {
      await emit('tallox-update', '0.2.0');
      const banner = page.getByTestId('update-banner');
      await banner.getByText('Update ready').waitFor();
      assert.equal(await banner.getByText('tallox 0.2.0 is installed — restart to use it.').count(), 1);
      // restart_app is answered "not available" here; a failed restart shows nothing.
      await banner.getByRole('button', { name: 'Restart' }).click();
      await backend.waitFor('restart_app');
      assert.equal(await page.getByRole('alert').count(), 0);
      await banner.getByRole('button', { name: 'Dismiss' }).click();
      await banner.waitFor({ state: 'detached' });
    });
  });
});

describe('frame', () => {
  test('routes, project tabs, the admin entry and the hidden sidebar that survives a reload', async () => {
    const backend = new FakeBackend()
      .on('list_projects', [PROJECT])
      .on('current_user', { id: 'u', email: 'root@example.com', user_metadata: { avatar_url: '', picture: '' } })
      .on('check_admin', true)
      .on('sync', {});
    await withPage({ backend }, async ({ page }) => {
      const sidebar = page.getByTestId('sidebar');
      await sidebar.getByRole('button', { name: 'Admin' }).waitFor();
      await sidebar.getByRole('button', { name: 'Market' }).click();
      await page.getByTestId('market').waitFor();
      assert.equal(await sidebar.getByRole('button', { name: 'Market' }).getAttribute('aria-current'), 'page');

      await openProject(page);
      // The tab strip is named after the project it belongs to.
      await page.getByRole('tablist', { name: 'Notes Flow' }).waitFor();
      await page.getByRole('tab', { name: 'Ship' }).click();
      await page.getByTestId('ship-tab').waitFor();
      // Going elsewhere and back by route keeps the tab; opening the project starts on Build.
      await sidebar.getByRole('button', { name: 'Home' }).click();
      await sidebar.getByRole('button', { name: 'Notes Flow' }).click();
      assert.equal(await page.getByRole('tab', { name: 'Build' }).getAttribute('aria-selected'), 'true');

      await sidebar.getByRole('button', { name: 'Hide sidebar' }).click();
      await sidebar.waitFor({ state: 'detached' });
      await page.reload();
      await page.getByRole('button', { name: 'Show sidebar' }).waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem('tallox.sidebarCollapsed')), '1');
      await page.getByRole('button', { name: 'Show sidebar' }).click();
      await page.getByTestId('sidebar').waitFor();
    });
  });
});
