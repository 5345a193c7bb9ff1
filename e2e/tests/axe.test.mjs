// axe-core on every screen and dialog state the browser tests reach: none may
// have a serious or critical violation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { FakeBackend, PNG_1PX, withPage } from '../lib/fake_page.mjs';

const AXE = await readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const P = 'notes-1';
const PROJECT = { id: P, name: 'Notes Flow', bundle_id: 'com.example.notes', created_at: 1 };
const ADA = { id: 'u1', email: 'ada@example.com', user_metadata: { avatar_url: '', picture: '' } };
const PNG = `data:image/png;base64,${PNG_1PX.toString('base64')}`;
const app = (id, name) => ({
  id,
  name,
  developer: `${name} Labs`,
  icon: PNG,
  rating: 4.5,
  ratingCount: 1200,
  price: '',
  genre: 'Health',
  screenshots: [PNG],
  description: 'Plan your day.',
  url: `https://apps.test/${id}`,
  bundleId: `com.test.${id}`,
  version: '1.0',
  updated: '2024-03-10T07:00:00Z',
  released: '2020-01-02T07:00:00Z',
  sizeBytes: 52428800,
  contentRating: '4+',
  minOs: '16.0',
  seller: '',
  languages: 2,
  advisories: [],
  releaseNotes: 'Fixes',
});
const REVIEW = { rating: 4, title: 'Nice', content: 'Works well', author: 'kim' };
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

function everything() {
  return new FakeBackend()
    .on('current_user', ADA)
    .on('check_admin', true)
    .on('sync', { restored: 0, pushed: 0 })
    .on('list_projects', [PROJECT])
    .on('project_thumbnail', PNG_1PX.toString('base64'))
    .on('system_check', [{ name: 'Xcode', ok: false, required: true, detail: 'Install Xcode.' }])
    .on('load_chat', [
      { id: 0, role: 'user', text: 'A notes app', log: null, meta: null, state: 'plain' },
      { id: 1, role: 'agent', text: 'The build failed.', log: 'error: boom', meta: null, state: 'failed' },
    ])
    .on('list_simulators', [{ udid: 'A', name: 'iPhone 16', booted: true, isDevice: false }])
    .on('read_build_log', '** BUILD SUCCEEDED **')
    .on('read_console_log', 'hello')
    .on('get_env', { SUPABASE_URL: 'https://x.supabase.co' })
    .on('github_status', 'ada')
    .on('get_app_icon', null)
    .on('get_brand', null)
    .on('get_posts', [])
    .on('get_post_images', {})
    .on('list_shots', [{ name: 'shot-1.png', caption: 'Plan', src: PNG }])
    .on('distribution_checklist', [{ label: 'Signing team', status: 'warn', detail: 'Pick one' }])
    .on('get_distribution', { version: '1.0', build: 2, permissions: [] })
    .on('detect_permissions', [{ key: 'NSCameraUsageDescription', label: 'Camera', description: 'Scan receipts' }])
    .on('get_aso', { title: 'Notes', subtitle: '', description: '', promotional: '', keywords: '' })
    .on('app_lookup_by_bundle', app(9, 'Notes Flow'))
    .on('app_reviews', [REVIEW])
    .on('list_code', [{ name: 'App.swift', path: 'App.swift', is_dir: false, children: [] }])
    .on('read_code_file', 'import SwiftUI\n')
    .on('app_chart', [app(1, 'Calm Days'), app(2, 'Sleep Well')])
    .on('app_lookup', ({ id }) => app(id, 'Calm Days'))
    .on('market_movers', [
      {
        appId: 8,
        name: 'Riser',
        developer: 'R',
        icon: PNG,
        url: '',
        genre: 'Games',
        rank: 2,
        prevRank: 9,
        delta: 7,
        isNew: false,
      },
      {
        appId: 7,
        name: 'Fresh',
        developer: 'N',
        icon: PNG,
        url: '',
        genre: 'Games',
        rank: 3,
        prevRank: 0,
        delta: 0,
        isNew: true,
      },
    ])
    .on('forum_list', { posts: [POST], votedIds: [] })
    .on('forum_comments', [
      { id: 'c1', user_id: 'u2', author: 'bob', body: 'Same', created_at: '2026-01-01T00:00:00+00:00' },
    ])
    .on('list_teams', [{ id: 'TEAM1', name: 'Ada Ltd' }])
    .on('list_signing_teams', [{ id: 'TEAM1', name: 'Ada Ltd' }])
    .on('has_api_key', false)
    .on('get_settings', { team_id: '', bundle_prefix: '', api_key_id: '', api_issuer_id: '', device_team_id: '' })
    .on('admin_metrics', { users_total: 3, feedback_by_category: { bug: 1 } })
    .on('list_admin_feedback', [
      { id: 'f1', message: 'Hi', category: 'bug', created_at: '2026-01-01T00:00:00+00:00', attachments: [] },
    ]);
}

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
          .then(() => page.getByRole('menuitem').first().waitFor()),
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
