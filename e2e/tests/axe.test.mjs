// axe-core on every screen and dialog state the browser tests reach: none may
// have a serious or critical violation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { withPage } from '../lib/fake_page.mjs';
import { everything } from '../lib/screens.mjs';

const AXE = await readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// Runs axe on the page as it is now; answers "state: rule (impact) at targets" per violation.
async function serious(page, state) {
  const violations = await page.evaluate(async (source) => {
    if (!window.axe) (0, eval)(source);
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}) at ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  }, AXE);
  return violations.map((v) => `${state}: ${v}`);
}

const sidebar = (page) => page.getByTestId('sidebar');
const tab = async (page, name, ready) => {
  await page.getByRole('tab', { name }).click();
  await ready.waitFor();
};

test('no screen or dialog has a serious or critical axe violation', async () => {
  // Each state: its name and how to reach it from the one before.
  const STATES = [
    ['onboarding', async (page) => page.getByTestId('onboarding').getByText('Install Xcode.').waitFor()],
    [
      'home',
      async (page) => {
        await page.getByRole('button', { name: 'Get started' }).click();
        await page.getByTestId('project-card').getByRole('img').waitFor();
      },
    ],
    [
      'agent picker',
      async (page) =>
        page
          .getByTestId('agent-picker')
          .click()
          .then(() => page.getByRole('dialog', { name: 'Model' }).waitFor()),
    ],
    [
      'feedback dialog',
      async (page) => {
        await page.keyboard.press('Escape');
        await page.getByRole('button', { name: 'Feedback' }).click();
        await page.getByRole('dialog', { name: 'Send feedback' }).waitFor();
      },
    ],
    [
      'project build tab',
      async (page) => {
        await page.keyboard.press('Escape');
        await sidebar(page).getByRole('button', { name: 'Notes Flow' }).click();
        await page.getByRole('button', { name: 'Tell us what broke' }).waitFor();
      },
    ],
    [
      'device menu',
      async (page) =>
        page
          .getByTestId('device-select')
          .click()
          .then(() => page.getByRole('menuitemradio').first().waitFor()),
    ],
    [
      'logs overlay',
      async (page) => {
        await page.keyboard.press('Escape');
        await page.getByTestId('device-bar').getByRole('button', { name: 'Logs' }).click();
        await page.getByTestId('logs-body').filter({ hasText: 'hello' }).waitFor();
      },
    ],
    [
      'config tab',
      async (page) => {
        await page.keyboard.press('Escape');
        await tab(page, 'Config', page.getByTestId('config'));
      },
    ],
    [
      'delete confirmation',
      async (page) => {
        await page.getByTestId('delete').getByRole('button', { name: 'Delete' }).click();
        await page.getByTestId('delete-confirm').waitFor();
      },
    ],
    [
      'brand tab',
      async (page) => {
        await page.getByTestId('delete-confirm').getByRole('button', { name: 'Cancel' }).click();
        await tab(page, 'Brand', page.getByTestId('brand-tab'));
      },
    ],
    ['ship tab', async (page) => tab(page, 'Ship', page.getByTestId('permission'))],
    [
      'screenshot studio',
      async (page) => {
        await page.getByRole('button', { name: 'Open studio' }).click();
        await page.getByTestId('studio').locator('[data-name="shot-1.png"]').waitFor();
      },
    ],
    [
      'live tab',
      async (page) => {
        await page.keyboard.press('Escape');
        await tab(page, 'Live', page.getByTestId('review').first());
      },
    ],
    [
      'code tab',
      async (page) => {
        await tab(page, 'Code', page.getByTestId('code-tree').getByText('App.swift'));
        await page.getByTestId('code-tree').getByText('App.swift').click();
        await page.getByTestId('code-path').filter({ hasText: 'App.swift' }).waitFor();
        await page.waitForFunction(() => document.querySelector('[data-testid=editor]')?.value === 'import SwiftUI\n');
      },
    ],
    [
      'market charts',
      async (page) => {
        await sidebar(page).getByRole('button', { name: 'Market' }).click();
        await page.getByTestId('app-row').nth(1).waitFor();
      },
    ],
    [
      'market detail',
      async (page) => {
        await page.getByTestId('app-row').first().click();
        await page.getByTestId('detail').getByTestId('review').waitFor();
      },
    ],
    [
      'market movers',
      async (page) => {
        await page.getByRole('button', { name: 'Movers' }).click();
        await page.getByTestId('movers-new').getByTestId('mover').waitFor();
      },
    ],
    [
      'forum',
      async (page) => {
        await sidebar(page).getByRole('button', { name: 'Forum' }).click();
        await page.getByTestId('post-row').waitFor();
      },
    ],
    [
      'post viewer',
      async (page) => {
        await page
          .getByTestId('post-row')
          .getByRole('button', { name: /Crash on launch/ })
          .click();
        await page.getByTestId('comment').waitFor();
      },
    ],
    [
      'new post',
      async (page) => {
        await page.keyboard.press('Escape');
        await page.getByRole('button', { name: 'New post' }).click();
        await page.getByTestId('new-post').waitFor();
      },
    ],
    [
      'settings',
      async (page) => {
        await page.keyboard.press('Escape');
        await page.getByTestId('account-button').click();
        await page.getByTestId('account').waitFor();
      },
    ],
    [
      'admin',
      async (page) => {
        await sidebar(page).getByRole('button', { name: 'Admin' }).click();
        await page.getByTestId('feedback-row').waitFor();
      },
    ],
    [
      'error toast and update banner',
      async (page, { emit }) => {
        await emit('tallox-update', '0.2.0');
        await page.getByTestId('update-banner').waitFor();
        await sidebar(page).getByRole('button', { name: 'Home' }).click();
        await page.getByPlaceholder(/Describe your iOS app idea/).fill('A habit tracker');
        await page.getByRole('button', { name: 'Build', exact: true }).click();
        await page.getByRole('alert').waitFor();
      },
    ],
  ];

  const backend = everything().fail('create_project', 'Could not create the project.');
  await withPage({ backend, storage: {} }, async (session) => {
    const { page } = session;
    const found = [];
    for (const [state, reach] of STATES) {
      await reach(page, session);
      found.push(...(await serious(page, state)));
    }
    assert.deepEqual(found, []);
  });
});
