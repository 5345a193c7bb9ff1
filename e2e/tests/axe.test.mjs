// axe-core on every screen and dialog state the browser tests reach: none may
// have a serious or critical violation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serious } from '../lib/axe.mjs';
import { withPage } from '../lib/fake_page.mjs';
import { everything, tour } from '../lib/screens.mjs';

const escape = (page) => page.keyboard.press('Escape');

// The tour, with the dialogs, menus and states that only the axe walk visits.
const STATES = tour({
  home: {
    stops: [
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
    ],
    back: escape,
  },
  'build tab': {
    stops: [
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
    ],
    back: escape,
  },
  'config tab': {
    stops: [
      [
        'delete confirmation',
        async (page) => {
          await page.getByTestId('delete').getByRole('button', { name: 'Delete' }).click();
          await page.getByTestId('delete-confirm').waitFor();
        },
      ],
    ],
    back: (page) => page.getByTestId('delete-confirm').getByRole('button', { name: 'Cancel' }).click(),
  },
  // The code tab is looked at with its file open.
  'code tab': {
    more: async (page) => {
      await page.getByTestId('code-tree').getByText('App.swift').click();
      await page.getByTestId('code-path').filter({ hasText: 'App.swift' }).waitFor();
      await page.waitForFunction(() => document.querySelector('[data-testid=editor]')?.value === 'import SwiftUI\n');
    },
  },
  forum: {
    stops: [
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
    ],
    back: escape,
  },
  admin: {
    stops: [
      [
        'error toast and update banner',
        async (page, { emit }) => {
          await emit('tallox-update', '0.2.0');
          await page.getByTestId('update-banner').waitFor();
          await page.getByTestId('sidebar').getByRole('button', { name: 'Home' }).click();
          await page.getByPlaceholder(/Describe your iOS app idea/).fill('A habit tracker');
          await page.getByRole('button', { name: 'Build', exact: true }).click();
          await page.getByRole('alert').waitFor();
        },
      ],
    ],
  },
});

test('no screen or dialog has a serious or critical axe violation', async () => {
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
