// The database card of a project's Config tab against tallox-headless: the
// provider's real command-line tool (pinned in tests/db-tools) lists and
// reads the projects of the fake management service, Connect has the fake
// agent write the schema, and provisioning runs it in a real PostgreSQL
// database behind the fake's query endpoint. The tool runs with the
// backend's private HOME, a profile that points it at the fake, its token in
// the environment, telemetry and update notices off, and a proxy that
// records any request to another host and answers none.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { screenshot } from '../lib/browser.mjs';
import { buildDir } from '../lib/headless.mjs';
import { readJsonLines, startFake, startStack, storeKeychainItem } from '../lib/stack.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const TOOL_BIN = join(root, 'tests/db-tools/node_modules/.bin');
// A token of the shape the real tool accepts.
const TOKEN = 'sbp_0123456789abcdef0123456789abcdef01234567';
// Project references as the provider makes them: twenty lower-case letters.
const HARBOR = 'harborharborharborha';
const TIDE = 'tidelogtidelogtidelo';
// Generous: Connect runs the agent, a build and a launch before the schema.
const RUN_TIMEOUT = 180_000;

const missing = [
  !existsSync(join(TOOL_BIN, 'supabase')) && `the tool (scripts/test installs it into ${TOOL_BIN})`,
  !(process.env.PGHOST || process.env.PGPORT) &&
    'PostgreSQL through PGHOST/PGPORT (scripts/test runs these tests inside pg_virtualenv)',
].filter(Boolean);
const needs = `needs ${missing.join(' and ')}`;
const skip = missing.length > 0 && process.env.TALLOX_REQUIRE_DB_TOOLS !== '1' ? needs : false;

// A listening socket nobody should reach: connections are counted, never
// answered.
async function startTripwire() {
  const sockets = new Set();
  let connections = 0;
  const server = createServer((socket) => {
    connections += 1;
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    connections: () => connections,
    async stop() {
      for (const socket of sockets) socket.destroy();
      await new Promise((done) => server.close(done));
    },
  };
}

// The management service with `projects`, its databases under a prefix of
// this test's own; the backend with the real tool logged in to it through
// the keychain; one project "Harbor Notes" whose agent writes `schema` to
// supabase/schema.sql when asked to wire the database.
async function startDatabaseStack(t, { projects, schema }) {
  const dir = await mkdtemp(join(tmpdir(), 'tallox-database-'));
  const cleanups = [() => rm(dir, { recursive: true, force: true })];
  t.after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup();
  });
  const tripwire = await startTripwire();
  cleanups.push(() => tripwire.stop());
  const prefix = `tallox_e2e_${process.pid}_${Math.random().toString(36).slice(2, 10)}`;
  const api = await startFake('fake_dbapi', { token: TOKEN, database_prefix: prefix, projects });
  cleanups.push(() => api.stop());

  const profile = join(dir, 'profile.yaml');
  await writeFile(
    profile,
    `name: tallox-test\napi_url: ${api.origin}\ndashboard_url: ${api.origin}/dashboard\nproject_host: supabase.co\n`,
  );
  const scenario = join(dir, 'agent.json');
  const agentLog = join(dir, 'agent-calls.jsonl');
  await writeFile(
    scenario,
    JSON.stringify({
      steps: [
        { write_file: { path: 'supabase/schema.sql', content: schema } },
        { claude_result: { result: 'Wired the app to Supabase.', session_id: 'fake-claude-session', num_turns: 1 } },
      ],
    }),
  );
  const proxies = Object.fromEntries(
    ['HTTP_PROXY', 'HTTPS_PROXY', 'http_proxy', 'https_proxy', 'ALL_PROXY'].map((name) => [name, tripwire.url]),
  );

  let workspace = null;
  const stack = await startStack({
    env: {
      PATH: `${TOOL_BIN}:${buildDir()}/fakes/bin:${buildDir()}/standins:${process.env.PATH}`,
      TALLOX_TEST_SUPABASE_API: api.origin,
      SUPABASE_PROFILE: profile,
      SUPABASE_ACCESS_TOKEN: TOKEN,
      SUPABASE_TELEMETRY_DISABLED: '1',
      SUPABASE_NO_UPDATE_NOTIFIER: '1',
      DO_NOT_TRACK: '1',
      ...proxies,
      NO_PROXY: '127.0.0.1',
      no_proxy: '127.0.0.1',
      TALLOX_FAKE_AGENT_SCENARIO: scenario,
      TALLOX_FAKE_AGENT_LOG: agentLog,
    },
    prepare: async ({ call, home }) => {
      const project = await call('create_project', { name: 'Harbor Notes' });
      workspace = join(home, 'data/com.norvadyn.tallox/projects', project.id, 'workspace');
      // The tool keeps its login in the keychain the way its keyring library writes it.
      storeKeychainItem(home, {
        service: 'Supabase CLI',
        account: 'supabase',
        value: `go-keyring-base64:${Buffer.from(TOKEN).toString('base64')}`,
      });
    },
  });
  cleanups.push(() => stack.close());
  return { ...stack, api, tripwire, workspace, agentCalls: () => readJsonLines(agentLog) };
}

// Rows of `sql` run in the project's database through the query endpoint,
// as the provider's dashboard would.
async function query(api, reference, sql) {
  const res = await fetch(`${api.origin}/v1/projects/${reference}/database/query`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${TOKEN}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ query: sql }),
  });
  assert.equal(res.status, 201, await res.clone().text());
  return res.json();
}

const PUBLIC_TABLES =
  "select relname, relrowsecurity from pg_class where relnamespace = 'public'::regnamespace and relkind = 'r' order by relname";

// Find my projects, pick `name`, and Connect; leaves the page on the Build
// tab. Resolves to the options the list offered.
async function findPickConnect(page, name, reference) {
  await page.getByTestId('sidebar').getByRole('button', { name: 'Harbor Notes' }).click();
  await page.getByRole('tab', { name: 'Config' }).click();
  const card = page.getByTestId('supabase');
  const note = card.getByTestId('supabase-note');
  await card.getByRole('button', { name: 'Find my projects' }).click();
  await note.filter({ hasText: 'Pick a project below.' }).waitFor({ timeout: 60_000 });
  const select = card.getByRole('combobox');
  const options = await select.locator('option').allTextContents();
  await select.selectOption({ label: name });
  await note.filter({ hasText: 'Filled from your Supabase project — press Connect.' }).waitFor({ timeout: 60_000 });
  assert.deepEqual(
    [
      await card.getByPlaceholder('Project URL').inputValue(),
      await card.getByPlaceholder('anon / publishable key').inputValue(),
    ],
    [`https://${reference}.supabase.co`, `anon-key-${reference}`],
  );
  await screenshot(page, 'stack-database-picked');
  await card.getByRole('button', { name: 'Connect', exact: true }).click();
  await page.getByRole('tab', { name: 'Build' }).and(page.locator('[aria-selected=true]')).waitFor();
  return options;
}

function agentMessageWith(page, text) {
  return page.locator('[data-testid=message][data-role=agent]').filter({ hasText: text });
}

describe('the database card against the backend, the real tool and PostgreSQL', { skip }, () => {
  test("Find my projects, pick one, Connect: the agent's schema is applied and the app wired to it", async (t) => {
    if (missing.length > 0) assert.fail(needs);
    const schema = [
      'create table if not exists public.notes (',
      '  id bigint generated always as identity primary key,',
      '  body text not null,',
      '  created_at timestamptz not null default now()',
      ');',
      'alter table public.notes enable row level security;',
      'create table if not exists public.tags (note_id bigint references public.notes(id), tag text not null);',
      'alter table public.tags enable row level security;',
      '',
    ].join('\n');
    const stack = await startDatabaseStack(t, {
      projects: [
        { ref: TIDE, name: 'Tide Log' },
        { ref: HARBOR, name: 'Harbor Notes DB' },
      ],
      schema,
    });
    const { page, api } = stack;

    // The tool's own order, not sorted by the page.
    assert.deepEqual(await findPickConnect(page, 'Harbor Notes DB', HARBOR), [
      'Select a project…',
      'Tide Log',
      'Harbor Notes DB',
    ]);
    const ready = agentMessageWith(page, 'Database ready');
    await ready.waitFor({ timeout: RUN_TIMEOUT });
    assert.equal(
      await ready.getByTestId('message-text').textContent(),
      'Database ready — applied your schema to Supabase (4 statements) and wired the app to it.',
    );
    assert.equal(await ready.getAttribute('data-state'), 'ok');
    await screenshot(page, 'stack-database-ready');

    // The tool listed the projects and read the chosen one's keys (what else
    // it asks along the way is its own affair), then the agent's file ran
    // once; every request carried the token.
    const requests = await api.requests();
    assert.ok(
      requests.every((r) => r.auth === 'ok'),
      JSON.stringify(requests),
    );
    const asked = requests.map((r) => `${r.method} ${r.path}`);
    assert.ok(
      asked.includes('GET /v1/projects') && asked.includes(`GET /v1/projects/${HARBOR}/api-keys`),
      asked.join(', '),
    );
    assert.deepEqual(
      requests.filter((r) => r.route === 'query').map((r) => [r.path, r.body.query]),
      [[`/v1/projects/${HARBOR}/database/query`, schema.trim()]],
    );

    // The tables really exist, with row level security on.
    assert.deepEqual(await query(api, HARBOR, PUBLIC_TABLES), [
      { relname: 'notes', relrowsecurity: 't' },
      { relname: 'tags', relrowsecurity: 't' },
    ]);
    assert.deepEqual(await query(api, TIDE, PUBLIC_TABLES), []);

    const calls = await stack.agentCalls();
    assert.equal(calls.length, 1);
    assert.equal(calls[0].cwd, stack.workspace);
    assert.ok(
      calls[0].args.some((a) => a.includes('supabase/schema.sql')),
      'the agent is asked for the schema file',
    );
    const envSwift = await readFile(join(stack.workspace, 'TalloxApp/Env.swift'), 'utf8');
    assert.ok(envSwift.includes(`"SUPABASE_URL": "https://${HARBOR}.supabase.co",`), envSwift);
    assert.ok(envSwift.includes(`"SUPABASE_ANON_KEY": "anon-key-${HARBOR}",`), envSwift);

    assert.equal(stack.tripwire.connections(), 0, 'the tool tried to reach a host other than the fake');
  });

  test('a schema PostgreSQL rejects shows its own error after the connection, and nothing of it is applied', async (t) => {
    if (missing.length > 0) assert.fail(needs);
    const stack = await startDatabaseStack(t, {
      projects: [{ ref: HARBOR, name: 'Harbor Notes DB' }],
      schema:
        'create table if not exists public.notes (id bigint primary key);\ncreate table if not exists public.tags (tag txt);\n',
    });
    const { page, api } = stack;

    await findPickConnect(page, 'Harbor Notes DB', HARBOR);
    const failed = agentMessageWith(page, 'the database setup');
    await failed.waitFor({ timeout: RUN_TIMEOUT });
    assert.match(
      await failed.getByTestId('message-text').textContent(),
      /^Supabase is connected, but the database setup didn't complete: Supabase couldn't set up the database: ERROR: {2}type "txt" does not exist/,
    );
    assert.equal(await failed.getAttribute('data-state'), 'failed');
    await screenshot(page, 'stack-database-failed');

    // One statement string runs as one transaction.
    assert.deepEqual(await query(api, HARBOR, PUBLIC_TABLES), []);
    // The connection itself stands.
    const envSwift = await readFile(join(stack.workspace, 'TalloxApp/Env.swift'), 'utf8');
    assert.ok(envSwift.includes(`"SUPABASE_URL": "https://${HARBOR}.supabase.co",`), envSwift);
    assert.equal(stack.tripwire.connections(), 0, 'the tool tried to reach a host other than the fake');
  });
});
