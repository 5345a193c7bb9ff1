// A backend that answers every command a screen asks for with one small,
// complete record, so a test can walk every screen and dialog of the page.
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
