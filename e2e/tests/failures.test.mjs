// A failure is said in one voice: where it shows, as an alert heard once,
// again for each new failure in the same words, over the toast's older
// message; a read that failed never looks empty; a refused deletion stays.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { serious } from '../lib/axe.mjs';
import { withPage } from '../lib/fake_page.mjs';
import { heardAlert, listen } from '../lib/heard.mjs';
import { PROJECT, everything } from '../lib/screens.mjs';

// A failure from before, in the toast, unrelated to what a test looks at.
const OLDER = "Couldn't load the conversation.";
const DAMAGED = "Couldn't read settings.json: damaged (not valid JSON).";

async function projectTab(page, name, testid) {
  await page.getByTestId('sidebar').getByRole('button', { name: 'Notes Flow' }).click();
  await page.getByRole('tab', { name }).click();
  await page.getByTestId(testid).first().waitFor();
}

// Opens the project with the older failure in the toast, then goes to `name`.
async function withOlderToast(page, name, testid) {
  await page.getByTestId('sidebar').getByRole('button', { name: 'Notes Flow' }).click();
  await page.getByTestId('toast').getByText(OLDER).waitFor();
  await page.getByRole('tab', { name }).click();
  await page.getByTestId(testid).first().waitFor();
}

const toastGone = (page) => page.getByTestId('toast').waitFor({ state: 'detached' });

describe('a failure said where it shows', () => {
  test('a refused save of the Code tab is heard each time, over the toast, the edit kept as not saved', async () => {
    const refused = "Couldn't save App.swift: Permission denied";
    const backend = everything().fail('load_chat', OLDER).fail('write_code_file', 'Permission denied');
    await withPage({ backend }, async ({ page }) => {
      await withOlderToast(page, 'Code', 'code-tree');
      await page.getByTestId('code-tree').getByRole('button', { name: 'App.swift' }).click();
      const editor = page.getByTestId('editor');
      await editor.fill('import SwiftUI\n// mine\n');
      const heard = await listen(page);
      const save = page.getByRole('button', { name: 'Save', exact: true });
      await save.click();
      await page.getByTestId('save-error').filter({ hasText: refused }).waitFor();
      await heardAlert(page, heard, refused);
      await toastGone(page);
      // The edit stays, marked as not saved in words too.
      assert.equal(await editor.inputValue(), 'import SwiftUI\n// mine\n');
      assert.match(await page.getByTestId('modified').textContent(), /Not saved/);
      assert.deepEqual(await serious(page, 'code tab, save refused'), []);

      await save.click();
      await heardAlert(page, heard, refused, 2);
      assert.equal(backend.callsOf('write_code_file').length, 2);
    });
  });

  test("the studio's footer says a refused caption, heard each time", async () => {
    const refused = "Couldn't read captions.json: damaged (not valid JSON).";
    const backend = everything().fail('save_caption', refused);
    await withPage({ backend }, async ({ page }) => {
      await projectTab(page, 'Ship', 'permission');
      await page.getByRole('button', { name: 'Open studio' }).click();
      const studio = page.getByTestId('studio');
      const caption = studio.getByPlaceholder('Caption…');
      const heard = await listen(page);
      for (const [times, text] of [
        [1, 'Plan your week'],
        [2, 'Plan your month'],
      ]) {
        await caption.fill(text);
        await caption.press('Tab');
        await backend.waitFor('save_caption', times);
        await heardAlert(page, heard, refused, times);
      }
      assert.equal((await studio.getByTestId('studio-note').textContent()).trim(), refused);
    });
  });

  test("Version & build: the page's rule and a refused save are heard, the same words again too", async () => {
    const rule = 'Build must be a whole number ≥ 1.';
    const refused = 'Use a version like 1.0 or 1.2.3 (numbers and dots only).';
    const backend = everything().fail('set_distribution', refused);
    await withPage({ backend }, async ({ page }) => {
      await projectTab(page, 'Ship', 'permission');
      const card = page.getByTestId('version-build');
      const save = card.getByRole('button', { name: 'Save' });
      const heard = await listen(page);
      await card.getByLabel('Build').fill('0');
      await save.click();
      await heardAlert(page, heard, rule);
      await save.click();
      await heardAlert(page, heard, rule, 2);

      await card.getByLabel('Build').fill('3');
      await card.getByLabel('Version').fill('one');
      await save.click();
      await heardAlert(page, heard, refused);
      assert.equal((await card.getByTestId('version-error').textContent()).trim(), refused);
      assert.equal(await card.getByLabel('Version').inputValue(), 'one');
    });
  });

  test('the toast: a failure in the words of the last is heard again, and the toast holds one', async () => {
    const signIn = 'Please sign in to use AI generation.';
    const backend = everything().fail('generate_aso', signIn).fail('keyword_research', signIn);
    await withPage({ backend }, async ({ page }) => {
      await projectTab(page, 'Ship', 'permission');
      const heard = await listen(page);
      await page.getByRole('button', { name: 'Generate copy' }).click();
      await heardAlert(page, heard, signIn);
      await page.getByRole('button', { name: 'Research keywords' }).click();
      await heardAlert(page, heard, signIn, 2);
      assert.equal((await page.getByTestId('toast').locator('p').textContent()).trim(), signIn);
      assert.equal(await page.getByRole('alert').count(), 1);
    });
  });
});

describe('what the user typed', () => {
  test('a version and build typed before the stored ones arrive are kept', async () => {
    const backend = everything();
    const held = backend.defer('get_distribution');
    await withPage({ backend }, async ({ page, settled }) => {
      await projectTab(page, 'Ship', 'version-build');
      await backend.waitFor('get_distribution');
      const card = page.getByTestId('version-build');
      await card.getByLabel('Build').fill('0');
      held[0].resolve({ version: '2.0', build: 3, permissions: [] });
      await settled('get_distribution');
      assert.equal(await card.getByLabel('Build').inputValue(), '0');
      assert.equal(await card.getByLabel('Version').inputValue(), '1.0');
    });
  });
});

describe('a read that fails never looks empty', () => {
  test('unreadable settings are said in the Apple setup card, never shown as no team or no key', async () => {
    const backend = everything().fail('get_settings', DAMAGED).fail('has_api_key', DAMAGED);
    await withPage({ backend }, async ({ page }) => {
      const heard = await listen(page);
      await page.getByTestId('account-button').click();
      const card = page.getByTestId('apple-setup');
      const settings = `Couldn't read your Apple setup: ${DAMAGED}`;
      const key = `Couldn't tell whether an App Store API key is saved: ${DAMAGED}`;
      await card.getByText(settings).waitFor();
      await card.getByText(key).waitFor();
      await heardAlert(page, heard, settings);
      await heardAlert(page, heard, key);
      // Nothing offers an empty choice or a new key over what could not be read.
      assert.equal(await card.getByRole('combobox').count(), 0);
      assert.equal(await card.getByText('Select your team…').count(), 0);
      assert.equal(await card.getByTestId('p8-file').count(), 0);
      assert.deepEqual(await serious(page, 'apple setup unreadable'), []);

      // Asked again, the same failure is heard again; once readable, the card fills.
      await card.getByTestId('load-failure').first().getByRole('button', { name: 'Try again' }).click();
      await heardAlert(page, heard, settings, 2);
      backend.on('get_settings', {
        team_id: 'TEAM1',
        bundle_prefix: 'com.ada',
        api_key_id: '',
        api_issuer_id: '',
        device_team_id: '',
      });
      await card.getByTestId('load-failure').first().getByRole('button', { name: 'Try again' }).click();
      await card.getByLabel('Bundle prefix').waitFor();
      assert.equal(await card.getByLabel('Bundle prefix').inputValue(), 'com.ada');
      assert.equal(await card.getByLabel('Signing team', { exact: true }).inputValue(), 'TEAM1');
    });
  });

  test('Readiness that could not be checked says so and keeps its rows; each mark has words', async () => {
    const backend = everything();
    await withPage({ backend }, async ({ page }) => {
      await projectTab(page, 'Ship', 'check');
      const card = page.getByTestId('readiness');
      assert.equal(
        (await card.getByTestId('check').textContent()).replace(/\s+/g, ' ').trim(),
        '! Needs attention: Signing team Pick one',
      );

      backend.fail('distribution_checklist', DAMAGED);
      const heard = await listen(page);
      await card.getByRole('button', { name: 'Re-check' }).click();
      const said = `Couldn't check readiness: ${DAMAGED}`;
      await heardAlert(page, heard, said);
      assert.equal(await card.getByTestId('check').count(), 1, 'the rows it had stay');
      await card.getByRole('button', { name: 'Re-check' }).click();
      await heardAlert(page, heard, said, 2);
    });
  });

  test('with no readiness ever read, the card says why rather than showing no rows', async () => {
    const backend = everything().fail('distribution_checklist', DAMAGED);
    await withPage({ backend }, async ({ page }) => {
      await projectTab(page, 'Ship', 'permission');
      const card = page.getByTestId('readiness');
      await card
        .getByRole('alert')
        .filter({ hasText: `Couldn't check readiness: ${DAMAGED}` })
        .waitFor();
      assert.equal(await card.getByTestId('check').count(), 0);
    });
  });
});

describe('the logs', () => {
  const logs = (page) => page.getByRole('dialog', { name: 'Logs' });
  async function openLogs(page) {
    await projectTab(page, 'Build', 'device-bar');
    await page.getByTestId('device-bar').getByRole('button', { name: 'Logs' }).click();
    await logs(page).waitFor();
  }

  test('a build log that cannot be read says why, heard on each read asked for', async () => {
    const why = "Couldn't read build.log: it is not a regular file.";
    const backend = everything().fail('read_build_log', why);
    await withPage({ backend }, async ({ page }) => {
      await openLogs(page);
      const heard = await listen(page);
      await logs(page).getByRole('tab', { name: 'Build' }).click();
      await logs(page).getByTestId('log-failure').filter({ hasText: why }).waitFor();
      // Heard as the tab shows it, and again on each Refresh.
      await heardAlert(page, heard, why, 1);
      assert.equal(await logs(page).getByText('No build log yet — run a build first.').count(), 0);
      for (const times of [2, 3]) {
        await logs(page).getByRole('button', { name: 'Refresh' }).click();
        await heardAlert(page, heard, why, times);
      }
    });
  });

  test('Copy with no log copies nothing and says so; Open with no log says why', async () => {
    const backend = everything()
      .fail('read_console_log', 'No console output yet — run the app on the simulator and interact with it.')
      .fail('open_console_log', 'No console output yet — run the app first.');
    await withPage({ backend }, async ({ page }) => {
      await page.evaluate(() => navigator.clipboard.writeText('before'));
      await openLogs(page);
      const body = logs(page).getByTestId('logs-body');
      await body.getByText('No console output yet — run the app on the simulator and interact with it.').waitFor();
      // Polled each second, no log is no failure: nothing is said.
      assert.equal(await logs(page).getByRole('alert').count(), 0);
      const heard = await listen(page);
      await logs(page).getByRole('button', { name: 'Copy' }).click();
      await heardAlert(page, heard, 'There is no log to copy yet.');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'before');
      await logs(page).getByRole('button', { name: 'Open' }).click();
      await heardAlert(page, heard, "Couldn't open the log: No console output yet — run the app first.");
      assert.deepEqual(await serious(page, 'logs, nothing to copy or open'), []);
      await backend.waitFor('read_console_log', 3);
      assert.equal(
        (await heard()).filter((h) => h.text.startsWith('No console output')).length,
        0,
        'the polled placeholder is never heard',
      );
    });
  });

  test('a refused Clear of the build log says it failed and keeps showing the log', async () => {
    const backend = everything().fail('clear_log', 'Permission denied');
    await withPage({ backend }, async ({ page }) => {
      await openLogs(page);
      await logs(page).getByRole('tab', { name: 'Build' }).click();
      await logs(page).getByText('** BUILD SUCCEEDED **').waitFor();
      const heard = await listen(page);
      await logs(page).getByRole('button', { name: 'Clear' }).click();
      await heardAlert(page, heard, "Couldn't clear the build log: Permission denied");
      await logs(page).getByText('** BUILD SUCCEEDED **').waitFor();
      assert.equal(await logs(page).getByText('No output yet.').count(), 0);
      assert.deepEqual(backend.callsOf('clear_log'), [{ id: PROJECT.id, which: 'build' }]);
    });
  });
});

describe('deleting the open project', () => {
  async function deleteIt(page) {
    await projectTab(page, 'Config', 'delete');
    await page.getByTestId('delete').getByRole('button', { name: 'Delete' }).click();
    await page.getByTestId('delete-confirm').getByRole('button', { name: 'Delete' }).click();
  }

  test('a refused deletion stays on the project and says why, heard once; the cloud copy stays', async () => {
    const backend = everything().fail('delete_project', 'Permission denied');
    await withPage({ backend }, async ({ page }) => {
      const heard = await listen(page);
      await deleteIt(page);
      const said = 'The project was not deleted: Permission denied';
      await page.getByTestId('delete-failure').filter({ hasText: said }).waitFor();
      await heardAlert(page, heard, said);
      assert.equal(await page.getByTestId('delete-confirm').count(), 0);
      assert.equal(await page.getByTestId('config').count(), 1, 'still on the project');
      await page.getByTestId('sidebar').getByRole('button', { name: 'Notes Flow' }).waitFor();
      assert.deepEqual(backend.callsOf('delete_cloud_project'), []);
      assert.deepEqual(await serious(page, 'deletion refused'), []);
    });
  });

  test('a deletion whose clean-up failed is a deletion: Home, the cloud copy goes, what was left is said', async () => {
    const left =
      'The project was deleted, but a folder inside it could not be removed (Permission denied). ' +
      'Tallox tries again at its next start.';
    const backend = everything();
    backend.on('delete_project', () => {
      backend.on('list_projects', []);
      throw left;
    });
    backend.on('delete_cloud_project', null);
    await withPage({ backend }, async ({ page }) => {
      const heard = await listen(page);
      await deleteIt(page);
      await page.getByTestId('home').waitFor();
      await heardAlert(page, heard, left);
      await page.getByTestId('sidebar').getByText('No apps yet — describe an idea on Home.').waitFor();
      assert.deepEqual(backend.callsOf('delete_cloud_project'), [{ projectId: PROJECT.id }]);
    });
  });

  test('a cloud copy that could not be deleted is said in words', async () => {
    const busy = 'A sync is running — try again once it ends.';
    const backend = everything().fail('delete_cloud_project', busy);
    backend.on('delete_project', () => {
      backend.on('list_projects', []);
      return null;
    });
    await withPage({ backend }, async ({ page }) => {
      const heard = await listen(page);
      await deleteIt(page);
      await page.getByTestId('home').waitFor();
      await heardAlert(page, heard, `The project was deleted on this Mac, but its cloud copy was not: ${busy}`);
    });
  });
});

describe('the planning questions', () => {
  test('each question groups its options and names its own text box', async () => {
    const backend = everything()
      .on('load_chat', [])
      .on('plan_app', [
        { question: 'Who is it for?', options: ['Just me', 'Teams'] },
        { question: 'Any colour?', options: [] },
      ]);
    await withPage({ backend }, async ({ page }) => {
      await projectTab(page, 'Build', 'device-bar');
      // A long request plans first.
      const idea = Array.from({ length: 30 }, (_, i) => `word${i}`).join(' ');
      await page.getByPlaceholder(/^Describe a change…/).fill(idea);
      await page.getByRole('button', { name: 'Send', exact: true }).click();
      const form = page.getByTestId('questions');
      const first = form.getByRole('group', { name: 'Who is it for?' });
      await first.getByRole('button', { name: 'Just me' }).waitFor();
      await first.getByRole('textbox', { name: 'Your own answer to: Who is it for?' }).waitFor();
      await form
        .getByRole('group', { name: 'Any colour?' })
        .getByRole('textbox', { name: 'Your own answer to: Any colour?' })
        .waitFor();
      const names = await form.getByRole('textbox').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
      assert.equal(new Set(names).size, 2);
      assert.deepEqual(await serious(page, 'planning questions'), []);
    });
  });
});
