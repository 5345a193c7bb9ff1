// The Build tab on the built page with a scripted backend: planning
// questions, the live log, finished and failed runs, Fix, Stop and the device
// bar.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBackend, PNG_1PX, notAvailable, withPage } from '../lib/fake_page.mjs';
import { screenshot } from '../lib/browser.mjs';

const P = 'notes-1700000000000';
const PROJECT = { id: P, name: 'Notes Flow', bundle_id: 'com.example.notes', created_at: 1700000000 };
const HOSTILE = '<img src=x onerror="window.__pwned=1"><b>Writing</b> ContentView.swift';

function sim(udid, name, booted = false, isDevice = false) {
  return { udid, name, runtime: 'iOS 18.2', booted, isDevice };
}

function backendWithProject() {
  return new FakeBackend().on('list_projects', [PROJECT]).on('stop_build', null).on('boot_simulator', null);
}

async function openProject(page) {
  await page.getByTestId('sidebar-projects').getByRole('button', { name: 'Notes Flow' }).click();
  await page.getByTestId('device-bar').waitFor();
}

const messages = (page) => page.getByTestId('message');

describe('the build conversation', () => {
  test('questions, answers, live log and a launched build with usage and suggestions', async () => {
    const backend = backendWithProject();
    backend.on('list_simulators', [sim('A', 'iPhone 16'), sim('B', 'iPhone 16 Pro')]);
    const plans = backend.defer('plan_app');
    const builds = backend.defer('build_app');
    backend.on('suggest_next', ['Add a search bar', 'Add iCloud sync']);

    await withPage({ backend, storage: { 'tallox.onboarded': '1', 'tallox.last_simulator': 'B' } }, async (s) => {
      const { page, emit } = s;
      await openProject(page);
      // No booted simulator: the remembered one is chosen and booted.
      assert.deepEqual(await backend.waitFor('boot_simulator'), [{ udid: 'B' }]);
      await page.getByTestId('device-select').filter({ hasText: 'iPhone 16 Pro' }).waitFor();

      const idea = Array.from({ length: 30 }, (_, i) => `word${i}`).join(' ');
      await page.getByPlaceholder('Describe a change…  (Shift+Enter to send, or drop an image)').fill(idea);
      await page.getByRole('button', { name: 'Send', exact: true }).click();
      await backend.waitFor('plan_app');
      await page.getByTestId('running-status').filter({ hasText: 'Planning…' }).waitFor();
      // Focus where a project opened from Home puts it; the questions take it from there.
      await page.getByTestId('project-name').focus();
      plans[0].resolve([
        { question: 'Who is it for?', options: ['Just me', 'Teams'] },
        { question: 'Any colour?', options: [] },
      ]);

      const form = page.getByTestId('questions');
      await form.getByText('A few quick questions before I build:').waitFor();
      assert.equal(await page.getByTestId('composer').count(), 0);
      const firstAnswer = await form.getByRole('button', { name: 'Just me' }).elementHandle();
      await page.waitForFunction((el) => document.activeElement === el, firstAnswer, { timeout: 10_000 });
      await form.getByRole('button', { name: 'Teams' }).click();
      await form.getByPlaceholder('Or type your own…').nth(1).fill('  teal ');
      await form.getByRole('button', { name: 'Send answers' }).click();

      const [build] = await backend.waitFor('build_app');
      assert.equal(build.prompt, `${idea}\n\nThe user answered:\n- Who is it for?: Teams\n- Any colour?: teal`);
      assert.deepEqual([build.engine, build.model, build.images, build.device], ['claude-code', null, [], null]);
      await page.getByTestId('composer').waitFor();

      await emit('tallox-progress', { projectId: P, kind: 'phase', value: 'Writing your app…' });
      await emit('tallox-progress', { projectId: P, kind: 'log', value: HOSTILE });
      await page.getByTestId('running-status').filter({ hasText: 'Writing your app…' }).waitFor();
      assert.equal(await page.getByTestId('running-log').textContent(), `${HOSTILE}\n`);
      assert.match(await page.getByTestId('running-elapsed').textContent(), /^\d+s$/);

      builds[0].resolve({
        agent_summary: 'Made a notes list with <em>search</em>.',
        run: {
          report: { outcome: 'succeeded', errors: [] },
          launched: true,
          duration_ms: 1,
          launch_error: null,
          log: '',
        },
        repair_attempts: 0,
        usage: { input_tokens: 800, output_tokens: 400, total_cost_usd: 0, num_turns: 1 },
      });
      const done = messages(page).nth(2);
      await done.waitFor();
      assert.match(
        await done.getByTestId('message-text').textContent(),
        /^Made a notes list with <em>search<\/em>\.\n\nBuilt & launched in \d+\.\ds — it's running in the Simulator\.$/,
      );
      assert.equal(await done.getAttribute('data-state'), 'ok');
      assert.equal(await done.getByTestId('message-meta').textContent(), '1.2k tokens · 1 turn');
      await done.getByText('Output').click();
      assert.equal(await done.getByTestId('message-log').textContent(), `${HOSTILE}\n`);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await page.getByTestId('running').count(), 0);

      assert.deepEqual(await backend.waitFor('suggest_next'), [
        { projectId: P, recent: 'Made a notes list with <em>search</em>.' },
      ]);
      const chip = page.getByTestId('suggestions').getByRole('button', { name: 'Add iCloud sync' });
      await chip.waitFor();
      await screenshot(page, 'conversation');
      await chip.click();
      assert.equal(await page.getByPlaceholder(/Describe a change/).inputValue(), 'Add iCloud sync');
      assert.equal(await page.getByTestId('suggestions').count(), 0);

      const saved = backend.callsOf('save_chat');
      assert.deepEqual(
        saved[saved.length - 1].messages.map((m) => [m.id, m.role, m.state]),
        [
          [0, 'user', 'plain'],
          [1, 'user', 'plain'],
          [2, 'agent', 'ok'],
        ],
      );
      assert.deepEqual(s.errors, []);
    });
  });

  test('a failed build: "Fix with AI" repairs, Stop ends it with "Build stopped."', async () => {
    const backend = backendWithProject();
    backend.on('list_simulators', [sim('A', 'iPhone 16', true)]);
    await withPage({ backend }, async ({ page }) => {
      await openProject(page);
      await page.getByPlaceholder(/Describe a change/).fill('add a settings screen');
      await page.getByPlaceholder(/Describe a change/).press('Shift+Enter');

      const failed = messages(page).nth(1);
      await failed.waitFor();
      assert.equal(await failed.getAttribute('data-state'), 'failed');
      assert.equal(await failed.getByTestId('message-text').textContent(), notAvailable('build_app'));
      assert.equal(await failed.getByRole('button', { name: 'Tell us what broke' }).count(), 1);

      const fixes = backend.defer('fix_build');
      await failed.getByRole('button', { name: 'Fix with AI' }).click();
      assert.deepEqual(await backend.waitFor('fix_build'), [
        { engine: 'claude-code', model: null, projectId: P, device: null },
      ]);
      await page.getByTestId('running-status').filter({ hasText: 'Reading the build errors…' }).waitFor();
      await emit(page, { projectId: P, kind: 'log', value: 'error: ContentView.swift:3: expected }' });
      assert.equal(await page.getByRole('button', { name: 'Send', exact: true }).isDisabled(), true);
      assert.equal(await page.getByTestId('device-bar').getByRole('button', { name: 'Build' }).isDisabled(), true);

      await page.getByTestId('running').getByRole('button', { name: 'Stop' }).click();
      assert.deepEqual(await backend.waitFor('stop_build'), [{ projectId: P }]);
      await page.getByTestId('running-status').filter({ hasText: 'Stopping…' }).waitFor();
      fixes[0].reject('agent run was stopped');

      const stopped = messages(page).nth(3);
      await stopped.waitFor();
      assert.equal(await stopped.getByTestId('message-text').textContent(), 'Build stopped.');
      assert.equal(await stopped.getAttribute('data-state'), 'plain');
      assert.deepEqual(
        (await messages(page).allTextContents()).slice(0, 1).map((t) => t.trim()),
        ['add a settings screen'],
      );
      assert.equal(await messages(page).nth(2).textContent(), 'Fix the build errors.');
    });
  });

  test('an image sent from the composer builds at once, even with a long text', async () => {
    const backend = backendWithProject().on('list_simulators', []);
    const builds = backend.defer('build_app');
    await withPage({ backend }, async ({ page }) => {
      await openProject(page);
      const long = Array.from({ length: 40 }, () => 'word').join(' ');
      await page.getByPlaceholder(/Describe a change/).fill(long);
      await page
        .getByTestId('composer-files')
        .setInputFiles({ name: 'mock.png', mimeType: 'image/png', buffer: PNG_1PX });
      await page.getByTestId('composer').getByRole('img').waitFor();
      await page.getByRole('button', { name: 'Send', exact: true }).click();
      const [args] = await backend.waitFor('build_app');
      assert.equal(args.prompt, long);
      assert.equal(args.images.length, 1);
      assert.equal(backend.callsOf('plan_app').length, 0);
      assert.equal(await page.getByTestId('composer').getByRole('img').count(), 0);
      assert.equal(await page.getByPlaceholder(/Describe a change/).inputValue(), '');
      builds[0].reject('');
      // The status region says it too; the message is the one looked for.
      await page
        .getByTestId('message-text')
        .filter({ hasText: "The build couldn't start — check that the selected agent is installed and signed in." })
        .waitFor();
    });
  });

  test('a stored conversation shows outside markup as text', async () => {
    const backend = backendWithProject().on('list_simulators', []);
    backend.on('load_chat', [
      {
        id: 0,
        role: 'user',
        text: '<script>window.__pwned=1</script>line one\nline two',
        log: null,
        meta: null,
        state: 'plain',
      },
      {
        id: 1,
        role: 'agent',
        text: '<img src=x onerror="window.__pwned=2">\nsecond line',
        log: '<b>log</b>',
        meta: null,
        state: 'failed',
      },
    ]);
    await withPage({ backend }, async ({ page }) => {
      await openProject(page);
      await messages(page).nth(1).waitFor();
      // A user bubble collapses white space; an agent bubble keeps line breaks.
      assert.equal(await messages(page).nth(0).innerText(), '<script>window.__pwned=1</script>line one line two');
      assert.equal(
        await messages(page).nth(1).getByTestId('message-text').innerText(),
        '<img src=x onerror="window.__pwned=2">\nsecond line',
      );
      assert.equal(await page.locator('[data-testid=conversation] img, [data-testid=conversation] script').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.deepEqual(backend.callsOf('load_chat'), [{ projectId: P }]);
      assert.equal(backend.callsOf('list_simulators').length, 1);
    });
  });

  test('the device bar: a device for Rebuild, Clean, and a failed boot in its note', async () => {
    const backend = backendWithProject();
    backend.on('list_simulators', [sim('A', 'iPhone 16'), sim('PHONE', "Ada's iPhone", false, true)]);
    backend.fail('boot_simulator', "Couldn't boot that simulator.");
    backend.on('clean_build', null);
    const rebuilds = backend.defer('rebuild');
    await withPage({ backend }, async ({ page }) => {
      await openProject(page);
      await page.getByTestId('device-note').filter({ hasText: "Couldn't boot that simulator." }).waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem('tallox.last_simulator')), 'A');

      await page.getByTestId('device-select').click();
      const menu = page.getByRole('menu');
      assert.match(await menu.getByRole('menuitemradio').nth(1).textContent(), /Ada's iPhone\s*device/);
      await menu.getByRole('menuitemradio').nth(1).click();
      await menu.waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => localStorage.getItem('tallox.last_simulator')), 'A');

      const bar = page.getByTestId('device-bar');
      await bar.getByRole('button', { name: 'Clean' }).click();
      await backend.waitFor('clean_build');
      await bar.getByRole('button', { name: 'Build' }).click();
      assert.deepEqual(await backend.waitFor('rebuild'), [{ projectId: P, device: 'PHONE' }]);
      await page.getByTestId('running-status').filter({ hasText: 'Compiling…' }).waitFor();
      assert.equal(await bar.getByRole('button', { name: 'Clean' }).isDisabled(), true);
      rebuilds[0].resolve({
        agent_summary: '',
        run: { report: { outcome: 'failed', errors: ['a', 'b', 'c'] }, launched: false },
        repair_attempts: 2,
        usage: null,
      });
      await messages(page).nth(1).waitFor();
      assert.equal(
        await messages(page).nth(1).getByTestId('message-text').textContent(),
        "The build hit 3 error(s) after 2 auto-fixes — details in the output below. Tell me what to adjust and I'll fix it.",
      );
      assert.equal(await messages(page).nth(0).textContent(), 'Rebuild');
    });
  });

  test('opening another project shows its own device bar: listed again, without the old note', async () => {
    const OTHER = {
      id: 'timer-1700000000001',
      name: 'Timer Kit',
      bundle_id: 'com.example.timer',
      created_at: 1700000001,
    };
    const backend = backendWithProject().on('list_projects', [PROJECT, OTHER]);
    backend.on('list_simulators', () =>
      backend.callsOf('list_simulators').length === 1 ? [sim('A', 'iPhone 16')] : [sim('B', 'iPhone 16 Pro', true)],
    );
    backend.fail('boot_simulator', "Couldn't boot that simulator.");
    await withPage({ backend }, async ({ page }) => {
      await openProject(page);
      await page.getByTestId('device-note').filter({ hasText: "Couldn't boot that simulator." }).waitFor();
      assert.match(await page.getByTestId('device-select').textContent(), /iPhone 16/);

      await page.getByTestId('sidebar-projects').getByRole('button', { name: 'Timer Kit' }).click();
      await page.getByTestId('project-name').filter({ hasText: 'Timer Kit' }).waitFor();
      await page.getByTestId('device-select').filter({ hasText: 'iPhone 16 Pro' }).waitFor();
      assert.equal(await page.getByTestId('device-note').count(), 0);
      assert.equal(backend.callsOf('list_simulators').length, 2);
      assert.equal(backend.callsOf('boot_simulator').length, 1);
    });
  });

  test('a failed simulator list leaves "Select device" and nothing else', async () => {
    const backend = backendWithProject().fail('list_simulators', "Couldn't list simulators.");
    await withPage({ backend }, async ({ page }) => {
      await openProject(page);
      await backend.waitFor('list_simulators');
      assert.match(await page.getByTestId('device-select').textContent(), /Select device/);
      assert.equal(await page.getByTestId('device-note').count(), 0);
      assert.equal(await page.getByRole('alert').count(), 0);
    });
  });
});

// What the status region said, in order, from the moment this is called.
async function listenToStatus(page) {
  await page.evaluate(() => {
    window.__heard = [];
    const region = document.querySelector('[data-testid=status-region]');
    new MutationObserver(() => window.__heard.push(region.textContent)).observe(region, {
      subtree: true,
      childList: true,
      characterData: true,
    });
  });
  return () => page.evaluate(() => window.__heard);
}

describe('the status region', () => {
  test("says each thing once: a repair loop, a failed generation, a ship's end without its path", async () => {
    const backend = backendWithProject()
      .on('list_simulators', [sim('A', 'iPhone 16', true)])
      .on('load_chat', [{ id: 0, role: 'agent', text: 'The build failed.', log: null, meta: null, state: 'failed' }])
      .on('save_chat', null)
      .on('get_aso', { title: '', subtitle: '', description: '', promotional: '', keywords: '' })
      .fail('generate_aso', 'The AI answer was empty — try again.');
    const fixes = backend.defer('fix_build');
    const ships = backend.defer('ship');
    await withPage({ backend }, async ({ page }) => {
      await openProject(page);
      const heard = await listenToStatus(page);
      await page.getByRole('button', { name: 'Fix with AI' }).click();
      await backend.waitFor('fix_build');
      const phases = ['Fixing build (1/3)…', 'Compiling…', 'Fixing build (2/3)…', 'Compiling…'];
      for (const value of [...phases, 'Fixing build (3/3)…', 'Compiling…']) {
        await emit(page, { projectId: P, kind: 'phase', value });
        await page.getByTestId('running-status').filter({ hasText: value }).waitFor();
      }
      fixes[0].resolve({
        agent_summary: '',
        run: { report: { outcome: 'failed', errors: ['a', 'b', 'c'] }, launched: false },
        repair_attempts: 3,
        usage: null,
      });
      const ended =
        "The build hit 3 error(s) after 3 auto-fixes — details in the output below. Tell me what to adjust and I'll fix it.";
      await messages(page).filter({ hasText: ended }).waitFor();

      await page.getByRole('tab', { name: 'Ship' }).click();
      await page.getByRole('button', { name: 'Generate copy' }).click();
      await page.getByRole('alert').filter({ hasText: 'The AI answer was empty — try again.' }).waitFor();
      await page.getByRole('button', { name: 'Register bundle' }).click();
      await backend.waitFor('ship');
      for (const value of ['Archiving (signing with your team)…', 'Exporting signed .ipa…', 'Signed .ipa ready']) {
        await emit(page, { projectId: P, kind: 'phase', value });
        await page.getByTestId('publish-status').filter({ hasText: value }).waitFor();
      }
      ships[0].resolve({ ipa_path: '/Users/ada/Library/Tallox/projects/notes/workspace/dist/export/Notes.ipa' });
      await page.getByTestId('publish-status').filter({ hasText: 'Signed .ipa · /Users/ada' }).waitFor();

      assert.deepEqual(await heard(), [
        'Reading the build errors…',
        'Fixing build (1/3)…',
        'Compiling…',
        'Fixing build (2/3)…',
        'Fixing build (3/3)…',
        ended,
        'Generating…',
        // The failed generation's label goes; the toast's alert says why.
        '',
        'Starting…',
        'Archiving (signing with your team)…',
        'Exporting signed .ipa…',
        'Signed .ipa ready',
      ]);
    });
  });
});

function emit(page, payload) {
  return page.evaluate((p) => window.__talloxEmit('tallox-progress', p), payload);
}
