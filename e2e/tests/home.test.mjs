// Home on the built page with a scripted backend: naming, creating, the
// agent picker, attachments, example chips and the failure toast.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBackend, PNG_1PX, withPage } from '../lib/fake_page.mjs';
import { screenshot } from '../lib/browser.mjs';

const NAME = /^Habit (Flow|Kit|Lab|Hub|Mate|Loop|Daily|Nest|Go|Space|Pal|Wave|Tap)$/;

function project(name, id = 'habit-loop-1700000000000') {
  return { id, name, bundle_id: `com.example.${id}`, created_at: 1700000000 };
}

// Relative luminance of an element's background as drawn over black, 0 to 1.
function luminance(locator) {
  return locator.evaluate((el) => {
    const [r, g, b, a = 1] = getComputedStyle(el)
      .backgroundColor.match(/[\d.]+/g)
      .map(Number);
    const channel = (c) => {
      const v = (c * a) / 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
  });
}

describe('Home', () => {
  test('an idea becomes a named project that opens on its Build tab and plans first', async () => {
    const backend = new FakeBackend();
    let created = null;
    backend.on('create_project', ({ name }) => (created = project(name)));
    backend.on('list_projects', () => (created ? [created] : []));
    const plans = backend.defer('plan_app');

    await withPage({ backend }, async ({ page, errors }) => {
      const composer = page.getByPlaceholder('Describe your iOS app idea…  (or drop an image)');
      await composer.fill('\n  A habit tracker with streaks and reminders\n\n');
      await page.getByRole('button', { name: 'Build', exact: true }).click();

      const [{ name }] = await backend.waitFor('create_project');
      assert.match(name, NAME);
      await page.getByTestId('project-view').waitFor();
      assert.equal(await page.getByTestId('project-name').textContent(), name);
      assert.equal(await page.getByRole('tab', { name: 'Build' }).getAttribute('aria-selected'), 'true');

      const [plan] = await backend.waitFor('plan_app');
      assert.deepEqual(plan, {
        engine: 'claude-code',
        model: null,
        projectId: created.id,
        prompt: 'A habit tracker with streaks and reminders',
      });
      await page.getByTestId('running-status').filter({ hasText: 'Planning…' }).waitFor();
      // The sidebar lists the new project, running.
      await page.getByTestId('sidebar-projects').getByText(name).waitFor();
      await page.getByTestId('running-mark').waitFor();
      plans[0].resolve([]);
      await backend.waitFor('build_app');

      await page.getByTestId('sidebar').getByRole('button', { name: 'Home' }).click();
      assert.equal(await composer.inputValue(), '');
      assert.deepEqual(errors, []);
    });
  });

  test('a failed create_project shows in the toast and keeps the text and images', async () => {
    const backend = new FakeBackend().fail('create_project', 'Permission denied: <projects>');
    await withPage({ backend }, async ({ page }) => {
      await page.getByPlaceholder(/Describe your iOS app idea/).fill('make a simple ios app');
      await page
        .getByTestId('home-composer-files')
        .setInputFiles([{ name: 'shot.png', mimeType: 'image/png', buffer: PNG_1PX }]);
      await page.getByTestId('attachments').getByRole('img').waitFor();
      await page.getByRole('button', { name: 'Build', exact: true }).click();

      const toast = page.getByRole('alert');
      await toast.waitFor();
      assert.equal((await toast.locator('p').textContent()).trim(), 'Permission denied: <projects>');
      const [{ name }] = backend.callsOf('create_project');
      assert.ok(
        [
          'Nimbus',
          'Lumen',
          'Vesper',
          'Orbit',
          'Pebble',
          'Cobalt',
          'Juniper',
          'Mosaic',
          'Cinder',
          'Aero',
          'Drift',
          'Halcyon',
        ].includes(name),
      );
      assert.equal(await page.getByPlaceholder(/Describe your iOS app idea/).inputValue(), 'make a simple ios app');
      assert.equal(await page.getByTestId('attachments').getByRole('img').count(), 1);
      assert.equal(await page.getByTestId('main').getAttribute('data-route'), 'home');

      await toast.getByRole('button', { name: 'Dismiss' }).click();
      await toast.waitFor({ state: 'detached' });
    });
  });

  test('images only: a large one is skipped, and the build starts without questions', async () => {
    const backend = new FakeBackend();
    backend.on('create_project', ({ name }) => project(name, 'aero-1'));
    const builds = backend.defer('build_app');
    await withPage({ backend }, async ({ page }) => {
      const build = page.getByRole('button', { name: 'Build', exact: true });
      assert.equal(await build.isDisabled(), true);
      await page.getByTestId('home-composer-files').setInputFiles([
        { name: 'big.png', mimeType: 'image/png', buffer: Buffer.alloc(9_000_000) },
        { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hi') },
        { name: 'small.png', mimeType: 'image/png', buffer: PNG_1PX },
      ]);
      await page.getByTestId('attachments').getByRole('img').waitFor();
      assert.equal(await page.getByTestId('attachments').getByRole('img').count(), 1);
      await build.click();

      const [args] = await backend.waitFor('build_app');
      assert.equal(args.prompt, '');
      assert.deepEqual(args.images, [
        { name: 'small.png', data: `data:image/png;base64,${PNG_1PX.toString('base64')}` },
      ]);
      assert.equal(backend.callsOf('plan_app').length, 0);
      builds[0].reject('stopped');
    });
  });

  test('example chips, the agent picker and the Shift+Enter shortcut', async () => {
    const backend = new FakeBackend().on('list_engines', ['claude-code', 'codex']).fail('create_project', 'nope');
    await withPage({ backend }, async ({ page }) => {
      const chip = page.getByRole('button', { name: 'A minimalist budgeting app' });
      await chip.click();
      await chip.click();
      const composer = page.getByPlaceholder(/Describe your iOS app idea/);
      assert.equal(await composer.inputValue(), 'A minimalist budgeting app A minimalist budgeting app');

      const picker = page.getByTestId('agent-picker');
      assert.match(await picker.textContent(), /Claude Code\s*▾/);
      await picker.click();
      await page.getByRole('button', { name: 'Codex', exact: true }).click();
      // The chosen agent stands out from the others at a glance.
      const agents = page.getByRole('group', { name: 'Agent' });
      const codex = agents.getByRole('button', { name: 'Codex' });
      const claude = agents.getByRole('button', { name: 'Claude Code' });
      assert.ok((await luminance(codex)) - (await luminance(claude)) > 0.5);
      assert.equal(await codex.getByTestId('agent-chosen').count(), 1);
      assert.equal(await claude.getByTestId('agent-chosen').count(), 0);
      await page.getByRole('button', { name: 'gpt-5.4-mini' }).click();
      assert.match(await picker.textContent(), /Codex · gpt-5.4-mini/);
      await page.getByPlaceholder('Custom model (optional)').fill('my-model');
      assert.equal(
        await page.evaluate(() => localStorage.getItem('tallox.agent')),
        '{"engine":"codex","model":"my-model"}',
      );
      await page.getByRole('button', { name: 'Default' }).click();
      assert.match(await picker.textContent(), /^\s*Codex\s*▾/);
      // A click anywhere outside closes the picker.
      await page.mouse.click(1100, 780);
      await page.getByPlaceholder('Custom model (optional)').waitFor({ state: 'detached' });

      // Enter alone is a newline; Shift+Enter submits.
      await composer.press('Enter');
      assert.equal(backend.callsOf('create_project').length, 0);
      await composer.press('Shift+Enter');
      await backend.waitFor('create_project');
      assert.match(backend.callsOf('create_project')[0].name, /^Minimalist /);
    });
  });

  test('📎, ⚠️ and ✅ draw with the colour emoji face in the sans and mono stacks', async () => {
    await withPage({}, async ({ page }) => {
      await page.getByRole('button', { name: 'Attach images' }).waitFor();
      // The fonts are read from the layout, which a loaded machine may not
      // have made yet when the inspector asks: reading a size lays out now.
      await page.evaluate(() => {
        document.body.insertAdjacentHTML(
          'beforeend',
          '<span id="emoji-sans">⚠️✅📎</span><span id="emoji-mono" class="font-mono">⚠️✅📎</span>',
        );
        return document.getElementById('emoji-mono').getBoundingClientRect().width;
      });
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('DOM.enable');
      await cdp.send('CSS.enable');
      const { root } = await cdp.send('DOM.getDocument');
      for (const selector of ['[aria-label="Attach images"] span', '#emoji-sans', '#emoji-mono']) {
        const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
        const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
        assert.deepEqual(
          fonts.map((f) => f.familyName),
          ['Noto Color Emoji'],
          selector,
        );
      }
    });
  });

  test('no agent installed: the hint, no picker, Build disabled', async () => {
    const backend = new FakeBackend().on('list_engines', []);
    await withPage(
      { backend, storage: { 'tallox.onboarded': '1', 'tallox.agent': '{"engine":"grok","model":"x"}' } },
      async ({ page }) => {
        await page.getByText('No agent CLI detected — install Claude Code, Codex, or Grok to build.').waitFor();
        await page.getByPlaceholder(/Describe your iOS app idea/).fill('A habit tracker');
        assert.equal(await page.getByRole('button', { name: 'Build', exact: true }).isDisabled(), true);
        assert.equal(await page.getByTestId('agent-picker').count(), 0);
        assert.equal(await page.evaluate(() => localStorage.getItem('tallox.agent')), '{"engine":"","model":""}');
      },
    );
  });

  test('a project whose manifest cannot be read is shown as unreadable and never opens', async () => {
    const why = "Couldn't read project.json: damaged (not valid JSON). It was left as it is.";
    const backend = new FakeBackend().on('list_projects', [
      project('Habit Loop', 'h-1'),
      { id: 'broken-2', name: 'broken-2', error: why },
    ]);
    backend.on('project_thumbnail', null);
    await withPage({ backend }, async ({ page }) => {
      await page.getByText('Recent · 2').waitFor();
      const card = page.getByTestId('unreadable-project-card');
      assert.equal(await card.getByTestId('unreadable-project-error').textContent(), why);
      await card.getByText('broken-2').waitFor();
      await card.getByText("Can't be opened").waitFor();
      // Not a control, not in the sidebar, never asked for a thumbnail.
      assert.equal(await card.getByRole('button').count(), 0);
      assert.equal(await page.getByTestId('project-card').count(), 1);
      assert.equal(await page.getByTestId('sidebar-projects').getByText('broken-2').count(), 0);
      await card.click();
      assert.equal(await page.getByTestId('project-view').count(), 0);
      assert.ok(backend.callsOf('project_thumbnail').every(({ id }) => id !== 'broken-2'));
    });
  });

  test('recent projects with thumbnails and letters; a card opens its project', async () => {
    const backend = new FakeBackend().on('list_projects', [
      project('Habit Loop', 'h-1'),
      project('', 'e-2'),
      project('budget', 'b-3'),
    ]);
    backend.on('project_thumbnail', ({ id }) =>
      id === 'h-1' ? PNG_1PX.toString('base64') : id === 'b-3' ? null : Promise.reject('gone'),
    );
    await withPage({ backend }, async ({ page }) => {
      await page.getByText('Recent · 3').waitFor();
      const cards = page.getByTestId('project-card');
      await cards.nth(0).getByRole('img').waitFor();
      assert.deepEqual(await cards.locator('span[aria-hidden]').allTextContents(), ['·', 'B']);
      await screenshot(page, 'home');
      await cards.nth(2).click();
      await page.getByTestId('project-view').waitFor();
      assert.equal(await page.getByTestId('project-name').textContent(), 'budget');
    });
  });
});
