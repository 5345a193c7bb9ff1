// A backend that answers every command a screen asks for with one small,
// complete record, and the tour that walks every screen and dialog of the
// page on it.
import { FakeBackend, PNG_1PX } from './fake_page.mjs';
import { CHART, NEWCOMER, REVIEW, RISER, app } from './fixtures.mjs';

const P = 'notes-1';
export const PROJECT = { id: P, name: 'Notes Flow', bundle_id: 'com.example.notes', created_at: 1 };
export const ADA = { id: 'u1', email: 'ada@example.com', user_metadata: { avatar_url: '', picture: '' } };
export const PNG = `data:image/png;base64,${PNG_1PX.toString('base64')}`;
// The app with an icon and a screenshot that load and texts that are not empty.
const shown = (record) => ({
  ...record,
  icon: PNG,
  screenshots: [PNG],
  description: 'Plan your day.',
  releaseNotes: 'Fixes',
});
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

export function everything() {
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
    .on('app_lookup_by_bundle', shown(app(9, 'Notes Flow')))
    .on('app_reviews', [REVIEW])
    .on('list_code', [{ name: 'App.swift', path: 'App.swift', is_dir: false, children: [] }])
    .on('read_code_file', 'import SwiftUI\n')
    .on('app_chart', CHART.map(shown))
    .on('app_lookup', ({ id }) => shown(app(id, 'Calm Days')))
    .on('market_movers', [
      { ...RISER, icon: PNG },
      { ...NEWCOMER, icon: PNG },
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

const sidebar = (page) => page.getByTestId('sidebar');
const tab = async (page, name, ready) => {
  await page.getByRole('tab', { name }).click();
  await ready.waitFor();
};

// The screens of everything(), in order from a first start (empty storage):
// each stop's name and how to reach it, given the page and its session, from
// the stop before.
export const TOUR = [
  ['onboarding', async (page) => page.getByTestId('onboarding').getByText('Install Xcode.').waitFor()],
  [
    'home',
    async (page) => {
      await page.getByRole('button', { name: 'Get started' }).click();
      await page.getByTestId('project-card').getByRole('img').waitFor();
    },
  ],
  [
    'build tab',
    async (page) => {
      await sidebar(page).getByRole('button', { name: 'Notes Flow' }).click();
      await page.getByRole('button', { name: 'Tell us what broke' }).waitFor();
    },
  ],
  ['config tab', async (page) => tab(page, 'Config', page.getByTestId('config'))],
  ['brand tab', async (page) => tab(page, 'Brand', page.getByTestId('brand-tab'))],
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
  ['code tab', async (page) => tab(page, 'Code', page.getByTestId('code-tree').getByText('App.swift'))],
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
      await page.getByTestId('post-row').last().waitFor();
    },
  ],
  [
    'settings',
    async (page) => {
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
];

// The tour with side trips, as one list of [name, reach]. `trips` maps a
// stop's name to { more, stops, back }: `more` goes further on that stop
// before it is looked at, `stops` are visited after it, and `back` leaves the
// last of them so the tour goes on from where it was.
export function tour(trips = {}) {
  for (const name of Object.keys(trips))
    if (!TOUR.some(([stop]) => stop === name)) throw new Error(`the tour has no stop "${name}"`);
  const walk = [];
  let back = null;
  for (const [name, reach] of TOUR) {
    const { more, stops = [], back: leave = null } = trips[name] ?? {};
    const before = back;
    walk.push([
      name,
      async (page, session) => {
        await before?.(page, session);
        await reach(page, session);
        await more?.(page, session);
      },
    ]);
    walk.push(...stops);
    back = leave;
  }
  return walk;
}
