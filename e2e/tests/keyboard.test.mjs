// The page by keyboard alone: every dialog takes focus, keeps Tab inside,
// closes on Escape where a click outside closes it and gives focus back; tabs
// move with the arrow keys; controls that were out of Tab's reach are in it.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBackend, withPage } from '../lib/fake_page.mjs';
import { CHART, NEWCOMER } from '../lib/fixtures.mjs';

const P = 'notes-1';
const PROJECT = { id: P, name: 'Notes Flow', bundle_id: 'com.example.notes', created_at: 1 };
const ADA = { id: 'u1', email: 'ada@example.com', user_metadata: { avatar_url: '', picture: '' } };
const POST = {
  id: 'p1',
  user_id: 'u2',
  author: 'bob',
  kind: 'bug',
  title: 'Crash on launch',
  body: 'Steps',
  status: 'open',
  votes: 1,
  created_at: '2026-01-01T00:00:00+00:00',
};
const SIMS = [
  { udid: 'A', name: 'iPhone 16', booted: true, isDevice: false },
  { udid: 'B', name: 'iPhone 16 Pro', booted: true, isDevice: false },
];

function backendWith(extra = {}) {
  const backend = new FakeBackend()
    .on('list_projects', [PROJECT])
    .on('list_simulators', SIMS)
    .on('read_build_log', 'done')
    .on('read_console_log', 'hello')
    .on('get_env', {})
    .on('github_status', '')
    .on('get_app_icon', null)
    .on('list_shots', [])
    .on('distribution_checklist', [])
    .on('get_distribution', { version: '', build: 0, permissions: [] })
    .on('detect_permissions', [])
    .on('get_aso', { title: '', subtitle: '', description: '', promotional: '', keywords: '' });
  for (const [cmd, value] of Object.entries(extra)) backend.on(cmd, value);
  return backend;
}

async function openProjectTab(page, tab) {
  await page.getByTestId('sidebar-projects').getByRole('button', { name: 'Notes Flow' }).click();
  await page.getByTestId('device-bar').waitFor();
  if (tab) await page.getByRole('tab', { name: tab }).click();
}

// Each kind of dialog: how to reach its opener, the dialog, whether Escape
// closes it, and (when it does not) how it is closed instead.
const DIALOGS = [
  {
    kind: 'logs overlay',
    backend: () => backendWith(),
    opener: async (page) => {
      await openProjectTab(page);
      return page.getByTestId('device-bar').getByRole('button', { name: 'Logs' });
    },
    dialog: (page) => page.getByRole('dialog', { name: 'Logs' }),
    escape: true,
  },
  {
    kind: 'feedback dialog',
    backend: () => backendWith(),
    opener: async (page) => page.getByRole('button', { name: 'Feedback' }),
    dialog: (page) => page.getByRole('dialog', { name: 'Send feedback' }),
    escape: true,
  },
  {
    kind: 'delete confirmation',
    backend: () => backendWith(),
    opener: async (page) => {
      await openProjectTab(page, 'Config');
      return page.getByTestId('delete').getByRole('button', { name: 'Delete' });
    },
    dialog: (page) => page.getByRole('dialog', { name: 'Delete this project?' }),
    escape: false,
    close: (dialog) => dialog.getByRole('button', { name: 'Cancel' }).press('Enter'),
  },
  {
    kind: 'screenshot studio',
    backend: () => backendWith(),
    opener: async (page) => {
      await openProjectTab(page, 'Ship');
      return page.getByRole('button', { name: 'Open studio' });
    },
    dialog: (page) => page.getByRole('dialog', { name: 'App Store screenshots' }),
    escape: true,
  },
  {
    kind: 'post viewer',
    backend: () => backendWith({ forum_list: { posts: [POST], votedIds: [] }, forum_comments: [] }),
    opener: async (page) => {
      await page.getByTestId('sidebar').getByRole('button', { name: 'Forum' }).click();
      return page.getByTestId('post-row').getByRole('button', { name: /Crash on launch/ });
    },
    dialog: (page) => page.getByRole('dialog', { name: 'Crash on launch' }),
    escape: true,
  },
  {
    kind: 'new post',
    backend: () => backendWith({ current_user: ADA, sync: {}, forum_list: { posts: [POST], votedIds: [] } }),
    opener: async (page) => {
      await page.getByTestId('sidebar').getByRole('button', { name: 'Forum' }).click();
      return page.getByRole('button', { name: 'New post' });
    },
    dialog: (page) => page.getByRole('dialog', { name: 'New post' }),
    escape: true,
  },
  {
    kind: 'agent picker',
    backend: () => backendWith(),
    opener: async (page) => page.getByTestId('agent-picker'),
    dialog: (page) => page.getByRole('dialog', { name: 'Model' }),
    escape: true,
  },
  {
    kind: 'device menu',
    backend: () => backendWith(),
    opener: async (page) => {
      await openProjectTab(page);
      return page.getByTestId('device-select');
    },
    dialog: (page) => page.getByRole('dialog', { name: 'Select device' }),
    escape: true,
  },
];

const focusInside = (dialog) => dialog.evaluate((el) => el.contains(document.activeElement));
const focused = (locator) => locator.evaluate((el) => el === document.activeElement);
// The number of controls Tab can reach inside the dialog.
const reachable = (dialog) =>
  dialog.evaluate(
    (el) =>
      [...el.querySelectorAll('a[href],button,input,select,textarea,[tabindex]')].filter(
        (c) => c.tabIndex >= 0 && !c.disabled && c.getClientRects().length > 0,
      ).length,
  );

describe('dialogs by keyboard', () => {
  for (const row of DIALOGS) {
    test(`${row.kind}: focus moves in, Tab stays inside, ${row.escape ? 'Escape closes' : 'Escape is ignored'}, focus goes back`, async () => {
      await withPage({ backend: row.backend() }, async ({ page }) => {
        const opener = await row.opener(page);
        await opener.focus();
        await page.keyboard.press('Enter');
        const dialog = row.dialog(page);
        await dialog.waitFor();
        assert.equal(await focusInside(dialog), true, 'focus moved into the dialog');

        // A full round forwards and one backwards, and a step past each end.
        const count = await reachable(dialog);
        assert.ok(count > 0);
        for (const key of [...Array(count + 1).fill('Tab'), ...Array(count + 1).fill('Shift+Tab')]) {
          await page.keyboard.press(key);
          assert.equal(await focusInside(dialog), true, `focus left the dialog on ${key}`);
        }

        await page.keyboard.press('Escape');
        if (!row.escape) {
          // The press has been handled once the page answers again.
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
          assert.equal(await dialog.isVisible(), true, 'Escape left the dialog open');
          await row.close(dialog);
        }
        await dialog.waitFor({ state: 'hidden' });
        await page.waitForFunction((el) => el === document.activeElement, await opener.elementHandle());
        assert.equal(await focused(opener), true, 'focus is back on the opener');
      });
    });
  }

  test('onboarding holds focus and leaves only through "Get started"', async () => {
    await withPage({ backend: backendWith(), storage: {} }, async ({ page }) => {
      const dialog = page.getByRole('dialog', { name: 'Welcome to tallox' });
      await dialog.waitFor();
      await page.waitForFunction(() =>
        document.querySelector('[data-testid=onboarding]')?.contains(document.activeElement),
      );
      for (let i = 0; i < 4; i++) {
        await page.keyboard.press('Shift+Tab');
        assert.equal(await focusInside(dialog), true);
      }
      await page.keyboard.press('Escape');
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
      assert.equal(await dialog.isVisible(), true);
      await dialog.getByRole('button', { name: 'Get started' }).focus();
      await page.keyboard.press('Enter');
      await dialog.waitFor({ state: 'detached' });
    });
  });

  test('the dimmed layer is no control of its own', async () => {
    await withPage({ backend: backendWith() }, async ({ page }) => {
      await openProjectTab(page, 'Config');
      await page.getByTestId('delete').getByRole('button', { name: 'Delete' }).click();
      await page.getByRole('dialog', { name: 'Delete this project?' }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Delete this project?' }).count(), 0);
      await page.keyboard.press('Escape');
      await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();

      await page.getByRole('tab', { name: 'Build' }).click();
      await page.getByTestId('device-bar').getByRole('button', { name: 'Logs' }).click();
      const logs = page.getByRole('dialog', { name: 'Logs' });
      await logs.waitFor();
      // One "Close" only: the box's own.
      assert.equal(await page.getByRole('button', { name: 'Close' }).count(), 1);
      await page.mouse.click(5, 400);
      await logs.waitFor({ state: 'detached' });
    });
  });
});

describe('controls by keyboard', () => {
  test('the project tabs move with the arrow keys, Home and End; Tab stops on the chosen one only', async () => {
    await withPage({ backend: backendWith() }, async ({ page }) => {
      await openProjectTab(page);
      const tabs = page.getByRole('tablist', { name: 'Notes Flow' });
      const selected = () => tabs.locator('[aria-selected="true"]').textContent();
      await tabs.getByRole('tab', { name: 'Build' }).focus();
      for (const [key, want] of [
        ['ArrowRight', 'Config'],
        ['ArrowRight', 'Brand'],
        ['End', 'Code'],
        ['ArrowRight', 'Build'],
        ['ArrowLeft', 'Code'],
        ['Home', 'Build'],
      ]) {
        await page.keyboard.press(key);
        assert.equal((await selected()).trim(), want, `after ${key}`);
        assert.equal(await focused(tabs.getByRole('tab', { name: want })), true);
      }
      assert.deepEqual(
        await tabs.getByRole('tab').evaluateAll((els) => els.map((e) => e.tabIndex)),
        [0, -1, -1, -1, -1, -1],
      );
      await page.keyboard.press('Tab');
      assert.equal(await tabs.evaluate((el) => el.contains(document.activeElement)), false);
    });
  });

  test('"Attach screenshots" is reached by Tab and opens the chooser', async () => {
    await withPage({ backend: backendWith() }, async ({ page }) => {
      // Listening from the start: the browser hands file choosers to the test
      // only once told to, and telling it is not awaited.
      const chooser = page.waitForEvent('filechooser');
      await page.getByRole('button', { name: 'Feedback' }).click();
      const dialog = page.getByRole('dialog', { name: 'Send feedback' });
      await dialog.waitFor();
      const attach = dialog.getByRole('button', { name: 'Attach screenshots' });
      for (let i = 0; i < 10 && !(await focused(attach)); i++) await page.keyboard.press('Tab');
      assert.equal(await focused(attach), true);
      await page.keyboard.press('Enter');
      assert.equal((await chooser).isMultiple(), true);
    });
  });

  test('the logs body takes focus and scrolls by keyboard', async () => {
    const long = Array.from({ length: 400 }, (_, i) => `line ${i}`).join('\n');
    await withPage({ backend: backendWith({ read_console_log: long }) }, async ({ page }) => {
      await openProjectTab(page);
      await page.getByTestId('device-bar').getByRole('button', { name: 'Logs' }).click();
      const body = page.getByRole('tabpanel', { name: 'Console' });
      await body.getByText('line 399').waitFor();
      // Shown from its end.
      await page.waitForFunction(() => {
        const el = document.querySelector('[data-testid=logs-body]');
        return el.scrollTop > 0 && el.scrollTop + el.clientHeight >= el.scrollHeight - 1;
      });
      for (let i = 0; i < 10 && !(await focused(body)); i++) await page.keyboard.press('Tab');
      assert.equal(await focused(body), true);
      await page.keyboard.press('Home');
      await page.waitForFunction(() => document.querySelector('[data-testid=logs-body]').scrollTop === 0);
    });
  });

  test('the device menu opens on the chosen device and marks it as checked', async () => {
    await withPage({ backend: backendWith() }, async ({ page }) => {
      await openProjectTab(page);
      const select = page.getByTestId('device-select');
      await select.filter({ hasText: /^iPhone 16\b/ }).waitFor();
      await select.click();
      await page.getByRole('menuitemradio', { name: 'iPhone 16 Pro' }).click();
      await select.filter({ hasText: 'iPhone 16 Pro' }).waitFor();

      await select.focus();
      await page.keyboard.press('Enter');
      const chosen = page.getByRole('menuitemradio', { name: 'iPhone 16 Pro' });
      await page.waitForFunction((el) => el === document.activeElement, await chosen.elementHandle());
      const checked = await page
        .getByRole('menuitemradio')
        .evaluateAll((items) => items.map((i) => [i.textContent.trim(), i.getAttribute('aria-checked')]));
      assert.deepEqual(checked, [
        ['iPhone 16', 'false'],
        ['iPhone 16 Pro', 'true'],
      ]);
    });
  });

  test('each project tab controls the panel that shows its content', async () => {
    await withPage({ backend: backendWith() }, async ({ page }) => {
      await openProjectTab(page);
      for (const [name, content] of [
        ['Build', 'device-bar'],
        ['Config', 'config'],
        ['Ship', 'ship-tab'],
      ]) {
        const tab = page.getByRole('tab', { name });
        await tab.click();
        const panel = page.locator(`[id="${await tab.getAttribute('aria-controls')}"]`);
        assert.equal(await panel.getAttribute('role'), 'tabpanel', name);
        await panel.getByTestId(content).waitFor();
      }
    });
  });

  // The fields that draw no outline of their own show the ring on their bar.
  for (const [field, place, ring] of [
    [
      "Home's composer",
      async (page) => page.getByPlaceholder(/Describe your iOS app idea/),
      (page) => page.getByTestId('home-composer'),
    ],
    [
      "the Market's search field",
      async (page) => {
        await page.getByTestId('sidebar').getByRole('button', { name: 'Market' }).click();
        return page.getByRole('textbox', { name: 'Search any app on the App Store…' });
      },
      (page) => page.getByRole('textbox', { name: 'Search any app on the App Store…' }).locator('xpath=..'),
    ],
  ]) {
    test(`${field} shows a focus ring`, async () => {
      await withPage({ backend: backendWith({ app_chart: [] }) }, async ({ page }) => {
        const input = await place(page);
        const shadow = () => ring(page).evaluate((el) => getComputedStyle(el).boxShadow);
        const RING = /0px 0px 0px 2px/;
        assert.doesNotMatch(await shadow(), RING);
        await input.focus();
        assert.match(await shadow(), RING);
      });
    });
  }

  test('the one-line fields draw the ring in place of the browser outline', async () => {
    await withPage({ backend: backendWith() }, async ({ page }) => {
      await openProjectTab(page, 'Config');
      const fields = page.getByTestId('main').locator('input:not([type=file])');
      const count = await fields.count();
      assert.ok(count >= 3, `${count} fields`);
      for (let i = 0; i < count; i++) {
        await fields.nth(i).focus();
        const style = await fields.nth(i).evaluate((el) => {
          const s = getComputedStyle(el);
          return { shadow: s.boxShadow, outline: s.outlineStyle };
        });
        assert.match(style.shadow, /0px 0px 0px 2px/, `field ${i}`);
        assert.equal(style.outline, 'none', `field ${i}`);
      }
    });
  });

  test('the device list walks with the arrow keys', async () => {
    await withPage({ backend: backendWith() }, async ({ page }) => {
      await openProjectTab(page);
      await page.getByTestId('device-select').click();
      const items = page.getByRole('menuitemradio');
      await items.first().waitFor();
      await page.keyboard.press('ArrowDown');
      assert.equal(await focused(items.nth(1)), true);
      await page.keyboard.press('ArrowDown');
      assert.equal(await focused(items.nth(0)), true);
      await page.keyboard.press('ArrowUp');
      assert.equal(await focused(items.nth(1)), true);
      await page.keyboard.press('Enter');
      await page.getByTestId('device-select').filter({ hasText: 'iPhone 16 Pro' }).waitFor();
    });
  });
});

// A control that removes or disables itself, used by keyboard: where focus
// goes next. Each row: how to reach the control (answering its locator), a
// command held until the control is drawn disabled and how it then answers,
// the command whose answer ends the work, and the place focus must land.
const [chartApp] = CHART;
// Fails the first call of `cmd`, then answers `value`.
const failsOnce = (message, value) => {
  let calls = 0;
  return () => {
    if (calls++ === 0) throw message;
    return value;
  };
};
const openMarket = async (page) => {
  await page.getByTestId('sidebar').getByRole('button', { name: 'Market' }).click();
  await page.getByTestId('market').waitFor();
};
const startFromHome = async (page) => {
  await page.getByPlaceholder(/Describe your iOS app idea/).fill('A notes app');
  return page.getByRole('button', { name: 'Build', exact: true });
};

const WHERE_FOCUS_GOES = [
  {
    control: '"Get started"',
    storage: {},
    backend: () => backendWith(),
    reach: async (page) => page.getByRole('button', { name: 'Get started' }),
    lands: (page) => page.getByRole('heading', { name: 'What do you want to build?' }),
  },
  {
    control: 'Build on Home',
    backend: () => {
      const backend = backendWith({ create_project: PROJECT });
      backend.defer('plan_app');
      return backend;
    },
    reach: startFromHome,
    settles: 'create_project',
    lands: (page) => page.getByTestId('project-name'),
  },
  {
    control: '"Send answers"',
    backend: () => {
      const backend = backendWith({ create_project: PROJECT, plan_app: [{ question: 'Who is it for?', options: [] }] });
      backend.defer('build_app');
      return backend;
    },
    reach: async (page) => {
      await (await startFromHome(page)).click();
      return page.getByRole('button', { name: 'Send answers' });
    },
    lands: (page) => page.getByTestId('composer').getByRole('textbox'),
  },
  {
    control: '"Try again" on a chart',
    backend: () => backendWith({ app_chart: failsOnce('Chart fetch failed', [chartApp]) }),
    reach: async (page) => {
      await openMarket(page);
      return page.getByRole('button', { name: 'Try again' });
    },
    settles: ['app_chart', 2],
    lands: (page) => page.getByTestId('app-row').first(),
  },
  {
    control: '"Try again" on movers',
    backend: () => backendWith({ app_chart: [chartApp], market_movers: failsOnce('Chart fetch failed', [NEWCOMER]) }),
    reach: async (page) => {
      await openMarket(page);
      await page.getByRole('button', { name: 'Movers' }).click();
      return page.getByRole('button', { name: 'Try again' });
    },
    settles: ['market_movers', 2],
    lands: (page) => page.getByTestId('movers').locator('[tabindex="-1"]'),
  },
  {
    control: "the Market search's clear button",
    backend: () => backendWith({ app_chart: [chartApp] }),
    reach: async (page) => {
      await openMarket(page);
      await page.getByRole('textbox', { name: 'Search any app on the App Store…' }).fill('calm');
      return page.getByRole('button', { name: 'Clear search' });
    },
    lands: (page) => page.getByRole('textbox', { name: 'Search any app on the App Store…' }),
  },
  {
    control: '"Connect GitHub"',
    backend: () => {
      const backend = backendWith({
        github_start_device: {
          device_code: 'd',
          user_code: 'ABCD-1234',
          verification_uri: 'https://github.com/login/device',
          interval: 5,
        },
      });
      backend.defer('github_finish_device');
      return backend;
    },
    reach: async (page) => {
      await openProjectTab(page, 'Config');
      return page.getByRole('button', { name: 'Connect GitHub' });
    },
    settles: 'github_start_device',
    lands: (page) => page.getByTestId('github-note'),
  },
  {
    control: "the studio's Capture",
    backend: () => backendWith(),
    holds: ['capture_screenshot', { value: { name: 'shot-1.png', caption: '', src: '' } }],
    reach: async (page) => {
      await openProjectTab(page, 'Ship');
      await page.getByRole('button', { name: 'Open studio' }).click();
      return page.getByTestId('studio').getByRole('button', { name: 'Capture' });
    },
    settles: ['list_shots', 2],
    lands: (page) => page.getByTestId('studio').getByRole('button', { name: 'Capture' }),
  },
  {
    control: '"Send" in Feedback when refused',
    backend: () => backendWith(),
    holds: ['submit_feedback', { error: "Couldn't send feedback (500): down" }],
    reach: async (page) => {
      await page.getByRole('button', { name: 'Feedback' }).click();
      await page.getByPlaceholder('What would make tallox better?').fill('More agents');
      return page.getByTestId('feedback').getByRole('button', { name: 'Send' });
    },
    // The failure is heard as an alert; focus stays on Send for another try.
    alert: "Couldn't send feedback (500): down",
    lands: (page) => page.getByTestId('feedback').getByRole('button', { name: 'Send' }),
  },
  {
    control: '"Generate brand kit"',
    backend: () => backendWith({ get_brand: null, get_posts: [], get_post_images: {} }),
    holds: ['generate_brand', { error: 'The AI answer was empty — try again.' }],
    alert: 'The AI answer was empty — try again.',
    reach: async (page) => {
      await openProjectTab(page, 'Brand');
      return page.getByRole('button', { name: 'Generate brand kit' });
    },
    lands: (page) => page.getByRole('button', { name: 'Generate brand kit' }),
  },
];

// Every other action that disables or removes the control it was started
// from. A row with `keeps` is busy while its command is held: it keeps focus,
// marked busy, and still holds it once the work ends.
const MINE = { ...POST, user_id: 'u1', author: 'ada' };
const COMMENTS = ['c1', 'c2'].map((id) => ({
  id,
  post_id: 'p1',
  user_id: 'u1',
  author: 'ada',
  body: `Comment ${id}`,
  created_at: '2026-01-01T00:00:00+00:00',
}));
const forumBackend = (extra = {}) =>
  backendWith({
    current_user: ADA,
    sync: {},
    forum_list: { posts: [MINE], votedIds: [] },
    forum_comments: [],
    ...extra,
  });
const openPost = async (page) => {
  await page.getByTestId('sidebar').getByRole('button', { name: 'Forum' }).click();
  await page
    .getByTestId('post-row')
    .getByRole('button', { name: /Crash on launch/ })
    .click();
  return page.getByRole('dialog', { name: 'Crash on launch' });
};
// Environment values kept between calls, as the backend does.
const envBackend = () => {
  const env = { A_KEY: '1', B_KEY: '2' };
  return backendWith({
    get_env: () => Object.entries(env).map(([key, value]) => ({ key, value })),
    delete_env: ({ key }) => void delete env[key],
    set_env: ({ key, value }) => void (env[key] = value),
  });
};
const composerSend = (page) => page.getByTestId('composer').getByRole('button', { name: 'Send' });
const startBuild = async (page) => {
  await openProjectTab(page);
  await page.getByTestId('composer').getByRole('textbox').fill('Add a dark mode');
  return composerSend(page);
};

WHERE_FOCUS_GOES.push(
  {
    control: '"Send" on the Build tab',
    backend: () => backendWith({ plan_app: [] }),
    holds: ['build_app', { error: 'Build failed' }],
    keeps: true,
    reach: startBuild,
    lands: composerSend,
  },
  {
    control: '"Stop" on the Build tab',
    backend: () => backendWith({ plan_app: [], stop_build: null }),
    holds: ['build_app', { error: 'stopped' }],
    // Focus reaches the composer before the page is drawn without Stop.
    handsOverAtOnce: true,
    reach: async (page) => {
      await (await startBuild(page)).click();
      return page.getByTestId('running').getByRole('button', { name: 'Stop' });
    },
    lands: (page) => page.getByTestId('composer').getByRole('textbox'),
  },
  {
    control: "the device bar's Build",
    backend: () => backendWith(),
    holds: ['rebuild', { error: 'Build failed' }],
    keeps: true,
    reach: async (page) => {
      await openProjectTab(page);
      return page.getByTestId('device-bar').getByRole('button', { name: 'Build', exact: true });
    },
    lands: (page) => page.getByTestId('device-bar').getByRole('button', { name: 'Build', exact: true }),
  },
  {
    control: '"Hide sidebar"',
    backend: () => backendWith(),
    reach: async (page) => page.getByRole('button', { name: 'Hide sidebar' }),
    lands: (page) => page.getByRole('button', { name: 'Show sidebar' }),
  },
  {
    control: '"Show sidebar"',
    backend: () => backendWith(),
    reach: async (page) => {
      await page.getByRole('button', { name: 'Hide sidebar' }).click();
      return page.getByRole('button', { name: 'Show sidebar' });
    },
    lands: (page) => page.getByRole('button', { name: 'Hide sidebar' }),
  },
  {
    control: 'removing an environment value',
    backend: envBackend,
    reach: async (page) => {
      await openProjectTab(page, 'Config');
      return page.getByTestId('env').getByRole('button', { name: /A_KEY/ });
    },
    lands: (page) => page.getByTestId('env').getByRole('button', { name: /B_KEY/ }),
  },
  {
    control: "Config's Add",
    backend: envBackend,
    reach: async (page) => {
      await openProjectTab(page, 'Config');
      await page.getByTestId('env').getByPlaceholder('KEY').fill('C_KEY');
      return page.getByTestId('env').getByRole('button', { name: 'Add' });
    },
    settles: ['get_env', 2],
    lands: (page) => page.getByTestId('env').getByRole('button', { name: 'Add' }),
  },
  {
    control: '"Send" in Feedback',
    backend: () => backendWith(),
    holds: ['submit_feedback', { value: null }],
    reach: async (page) => {
      await page.getByRole('button', { name: 'Feedback' }).click();
      await page.getByPlaceholder('What would make tallox better?').fill('More agents');
      return page.getByTestId('feedback').getByRole('button', { name: 'Send' });
    },
    lands: (page) => page.getByTestId('feedback').getByText('Thank you'),
  },
  {
    control: "the toast's Dismiss",
    backend: () => backendWith().fail('create_project', 'Could not create the project.'),
    reach: async (page) => {
      await (await startFromHome(page)).click();
      await page.getByTestId('toast').waitFor();
      await page.getByPlaceholder(/Describe your iOS app idea/).focus();
      return page.getByTestId('toast').getByRole('button', { name: 'Dismiss' });
    },
    lands: (page) => page.getByPlaceholder(/Describe your iOS app idea/),
  },
  {
    control: "Close on the Market's detail card",
    backend: () => backendWith({ app_chart: [chartApp], app_lookup: null }),
    reach: async (page) => {
      await openMarket(page);
      await page.getByTestId('app-row').first().focus();
      await page.keyboard.press('Enter');
      return page.getByRole('button', { name: 'Close', exact: true });
    },
    lands: (page) => page.getByTestId('app-row').first(),
  },
  {
    control: 'Reply in the Forum',
    backend: () => forumBackend(),
    holds: ['forum_comment', { value: null }],
    keeps: true,
    reach: async (page) => {
      const dialog = await openPost(page);
      await dialog.getByPlaceholder(/./).last().fill('Same here');
      return dialog.getByRole('button', { name: 'Reply' });
    },
    lands: (page) => page.getByRole('dialog').getByRole('button', { name: 'Reply' }),
  },
  {
    control: 'deleting a comment',
    backend: () => forumBackend({ forum_comments: COMMENTS, forum_delete_comment: null }),
    confirm: true,
    reach: async (page) => {
      const dialog = await openPost(page);
      return dialog.getByTestId('comment').first().getByRole('button', { name: 'Delete' });
    },
    // The comment left once the first has gone; until then both are there.
    lands: (page) =>
      page.getByTestId('comment').filter({ hasText: 'Comment c2' }).getByRole('button', { name: 'Delete' }),
  },
  {
    control: 'deleting a post',
    backend: () => forumBackend({ forum_delete: null }),
    confirm: true,
    reach: async (page) => {
      const dialog = await openPost(page);
      return dialog.getByRole('button', { name: 'Delete' });
    },
    lands: (page) => page.getByRole('heading', { name: 'Forum' }),
  },
  {
    control: 'Sign out in Settings',
    backend: () => backendWith({ current_user: ADA, sync: {}, sign_out: null }),
    reach: async (page) => {
      await page.getByTestId('sidebar').getByRole('button', { name: 'Settings' }).click();
      return page.getByTestId('account').getByRole('button', { name: 'Sign out' });
    },
    lands: (page) => page.getByTestId('account').getByRole('button', { name: 'Sign in with Apple' }),
  },
  {
    control: '"Generate copy"',
    backend: () => backendWith(),
    holds: ['generate_aso', { error: 'The AI answer was empty — try again.' }],
    keeps: true,
    // The toast's alert says the failure; the status region leaves it to it.
    alert: 'The AI answer was empty — try again.',
    reach: async (page) => {
      await openProjectTab(page, 'Ship');
      return page.getByTestId('aso-copy').getByRole('button', { name: 'Generate copy' });
    },
    lands: (page) => page.getByTestId('aso-copy').getByRole('button').first(),
  },
  {
    control: '"Generate posts"',
    backend: () => backendWith({ get_brand: null, get_posts: [], get_post_images: {} }),
    holds: ['generate_posts', { error: 'The AI answer was empty — try again.' }],
    keeps: true,
    alert: 'The AI answer was empty — try again.',
    reach: async (page) => {
      await openProjectTab(page, 'Brand');
      return page.getByRole('button', { name: 'Generate posts' });
    },
    lands: (page) => page.getByRole('button', { name: 'Generate posts' }),
  },
  {
    control: '"Generate copy" that succeeds',
    backend: () => backendWith(),
    holds: [
      'generate_aso',
      { value: { title: 'Notes', subtitle: '', description: '', promotional: '', keywords: '' } },
    ],
    keeps: true,
    heard: 'Generated.',
    reach: async (page) => {
      await openProjectTab(page, 'Ship');
      return page.getByTestId('aso-copy').getByRole('button', { name: 'Generate copy' });
    },
    lands: (page) => page.getByTestId('aso-copy').getByRole('button', { name: 'Rewrite' }),
  },
  {
    control: '"Generate posts" and their images',
    backend: () =>
      backendWith({ get_brand: null, get_posts: [], get_post_images: {}, generate_post_image: () => 'AAAA' }),
    holds: ['generate_posts', { value: [{ headline: 'Calm notes', caption: 'Try it' }] }],
    keeps: true,
    heard: 'Generated.',
    reach: async (page) => {
      await openProjectTab(page, 'Brand');
      return page.getByRole('button', { name: 'Generate posts' });
    },
    lands: (page) => page.getByRole('button', { name: 'Regenerate posts' }),
  },
  {
    control: '"Generate with AI" for the icon',
    backend: () => backendWith(),
    holds: ['generate_icon', { value: 'AAAA' }],
    keeps: true,
    heard: 'Generated.',
    reach: async (page) => {
      await openProjectTab(page, 'Config');
      return page.getByRole('button', { name: 'Generate with AI' });
    },
    lands: (page) => page.getByRole('button', { name: 'Regenerate' }),
  },
  {
    control: "the New post dialog's Post",
    backend: () => forumBackend(),
    holds: ['forum_create', { error: 'The forum refused the post' }],
    keeps: true,
    reach: async (page) => {
      await page.getByTestId('sidebar').getByRole('button', { name: 'Forum' }).click();
      await page.getByRole('button', { name: 'New post' }).click();
      const dialog = page.getByRole('dialog', { name: 'New post' });
      await dialog.getByPlaceholder(/./).first().fill('Dark mode');
      return dialog.getByRole('button', { name: 'Post', exact: true });
    },
    lands: (page) => page.getByRole('dialog', { name: 'New post' }).getByRole('button', { name: 'Post', exact: true }),
  },
);

describe('focus after a control goes', () => {
  for (const row of WHERE_FOCUS_GOES) {
    test(`${row.control}: focus lands on the next place, never on the page's body`, async () => {
      const storage = row.storage ?? { 'tallox.onboarded': '1' };
      const backend = row.backend();
      const held = row.holds ? backend.defer(row.holds[0]) : null;
      await withPage({ backend, storage }, async ({ page, settled }) => {
        if (row.confirm) page.on('dialog', (d) => void d.accept());
        const control = await row.reach(page);
        await control.focus();
        // Its label may change while it is busy.
        const pressed = await control.elementHandle();
        if (row.handsOverAtOnce)
          await pressed.evaluate((el) => {
            // Looked at once the microtasks queued as it went have run: before the next frame.
            new MutationObserver((_, watch) => {
              if (el.isConnected) return;
              watch.disconnect();
              queueMicrotask(() => (window.__focusAsItWent = document.activeElement));
            }).observe(document.body, { childList: true, subtree: true });
          });
        await page.keyboard.press('Enter');
        if (held) {
          // Answered only once the page has drawn the control disabled.
          const [cmd, { value, error }] = row.holds;
          await backend.waitFor(cmd);
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
          if (row.keeps) {
            // Busy, it keeps focus and ignores another press.
            assert.equal(await pressed.evaluate((el) => el === document.activeElement), true, 'busy, it keeps focus');
            assert.equal(await pressed.getAttribute('aria-disabled'), 'true');
            await page.keyboard.press('Enter');
            assert.equal(backend.callsOf(cmd).length, 1, 'a press on the busy control is ignored');
          }
          if (error) held[0].reject(error);
          else held[0].resolve(value);
        }
        const target = row.lands(page);
        await target.waitFor();
        if (row.settles) await settled(...[row.settles].flat());
        const handle = await target.elementHandle();
        await page
          .waitForFunction((el) => document.activeElement === el, handle, { timeout: 10_000 })
          .catch(async () => {
            const at = await page.evaluate(() => {
              const a = document.activeElement;
              return a ? `<${a.tagName.toLowerCase()}> "${a.textContent.trim().slice(0, 40)}"` : 'nothing';
            });
            assert.fail(`focus is on ${at}`);
          });
        if (row.handsOverAtOnce)
          assert.equal(
            await handle.evaluate((el) => window.__focusAsItWent === el),
            true,
            'focus was elsewhere as the control went',
          );
        // And it can be seen.
        assert.equal(
          await target.evaluate((el) => {
            const r = el.getBoundingClientRect();
            return r.bottom > 0 && r.top < innerHeight && r.right > 0 && r.left < innerWidth;
          }),
          true,
          'the focused control is in view',
        );
        if (row.alert) {
          await page.getByRole('alert').filter({ hasText: row.alert }).waitFor();
          // Nor does it still say the job runs.
          const region = await page.getByTestId('status-region').textContent();
          assert.ok(![row.alert, 'Generating…'].includes(region), `the live region says ${region}`);
        }
        // A generation's end is said in the live region.
        if (row.heard) {
          const region = page.getByTestId('status-region');
          await page
            .waitForFunction(
              (text) => document.querySelector('[data-testid=status-region]').textContent === text,
              row.heard,
              {
                timeout: 10_000,
              },
            )
            .catch(async () => assert.equal(await region.textContent(), row.heard, 'the live region'));
        }
      });
    });
  }
});
