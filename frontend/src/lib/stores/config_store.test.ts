import { beforeEach, describe, expect, it } from 'vitest';
import { backend } from '../testing/fake_backend';
import { chatReaders, succeeded } from '../testing/build_results';
import { pageStores, type PageStores } from '../testing/page_stores';
import { BuildStore } from './build.svelte';
import { ConfigStore } from './config.svelte';

let page: PageStores;
let store: BuildStore;
let config: ConfigStore;

const P = 'notes-1';

const { texts, last } = chatReaders(() => store, P);

beforeEach(() => {
  localStorage.clear();
  backend.reset();
  backend.on('save_chat', null).on('sync', {}).on('list_projects', []).on('stop_build', null);
  page = pageStores();
  page.agent.engine = 'claude-code';
  page.navigation.openProject(P);
  store = new BuildStore({ ...page, clock: () => 1_000_000 });
  config = new ConfigStore({ ...page, build: store });
});

describe('Supabase connection', () => {
  beforeEach(() => {
    page.navigation.setTab('config');
    backend.on('set_env', null).on('integrate_app', succeeded({ agent_summary: 'Wired it.' }));
  });

  it('stores both keys, integrates with the wiring prompt and reports the schema', async () => {
    backend.on('provision_supabase', { applied: true, statements: 1 });
    await config.connectSupabase(' https://x.supabase.co ', ' anon ');
    expect(page.navigation.tab).toBe('build');
    expect(backend.callsOf('set_env')).toEqual([
      { projectId: P, key: 'SUPABASE_URL', value: 'https://x.supabase.co' },
      { projectId: P, key: 'SUPABASE_ANON_KEY', value: 'anon' },
    ]);
    const integrate = backend.callsOf('integrate_app')[0]!;
    expect(integrate.images).toEqual([]);
    expect((integrate.prompt as string).split('\n')).toHaveLength(4);
    // Provisioning applies the schema from the file the agent is asked to write.
    expect(integrate.prompt).toContain('Write that schema to a file at supabase/schema.sql');
    expect(texts()[0]).toBe('Connect Supabase');
    expect(last()).toMatchObject({
      text: 'Database ready — applied your schema to Supabase (1 statement) and wired the app to it.',
      state: 'ok',
    });
    expect(store.run(P).status).toBe('');
  });

  it.each([
    {
      answer: { applied: true, statements: 4 },
      added: 'Database ready — applied your schema to Supabase (4 statements) and wired the app to it.',
    },
    { answer: { applied: false, statements: 0 }, added: null },
  ])('provisioning $answer', async ({ answer, added }) => {
    backend.on('provision_supabase', answer);
    await config.connectSupabase('u', 'k');
    expect(texts()).toHaveLength(added ? 3 : 2);
    if (added) expect(last()?.text).toBe(added);
  });

  it('provisions even after a failed integration and shows its failure', async () => {
    backend
      .fail('integrate_app', 'agent failed')
      .fail('provision_supabase', 'Connect Supabase first — no project URL is set.');
    await config.connectSupabase('u', 'k');
    expect(texts().slice(1)).toEqual([
      'agent failed',
      "Supabase is connected, but the database setup didn't complete: Connect Supabase first — no project URL is set.",
    ]);
  });

  it('stops at a failed key save', async () => {
    backend.fail('set_env', 'keychain write failed');
    await config.connectSupabase('u', 'k');
    expect(texts()).toEqual(['Connect Supabase', "Couldn't save your Supabase keys: keychain write failed"]);
    expect(last()?.state).toBe('failed');
    expect(backend.callsOf('integrate_app')).toEqual([]);
  });

  it.each([
    ['an empty key', 'u', '  '],
    ['an empty address', ' ', 'k'],
  ])('does nothing with %s', async (_name, url, key) => {
    await config.connectSupabase(url, key);
    expect(backend.calls).toEqual([]);
    expect(page.navigation.tab).toBe('config');
  });
});

describe('Superwall connection', () => {
  it('stores the key and explains the next steps without a run', async () => {
    backend.on('set_env', null);
    page.agent.engine = '';
    await config.connectSuperwall(' pk_123 ');
    expect(backend.callsOf('set_env')).toEqual([{ projectId: P, key: 'SUPERWALL_API_KEY', value: 'pk_123' }]);
    expect(texts()[0]).toBe('Connect Superwall');
    expect(last()?.text).toContain('PaywallManager.register("campaign_trigger") — just ask me');
    expect(last()?.state).toBe('plain');
    expect(store.isBuilding(P)).toBe(false);
  });

  it('reports a failed save', async () => {
    backend.fail('set_env', 'keychain write failed');
    await config.connectSuperwall('pk');
    expect(last()).toMatchObject({ text: "Couldn't save your Superwall key: keychain write failed", state: 'failed' });
  });
});

describe('rename and delete', () => {
  it('rename trims, marks dirty, renames, reloads and syncs', async () => {
    backend.on('rename_project', {});
    page.account.user = { id: 'u1', email: 'ada@example.com' };
    await config.renameProject('  New name ');
    expect(backend.calls.map((c) => c.cmd)).toEqual(['rename_project', 'list_projects', 'sync', 'list_projects']);
    expect(backend.callsOf('rename_project')).toEqual([{ id: P, name: 'New name' }]);
  });

  it('a failed rename goes to the toast; a blank one does nothing', async () => {
    backend.fail('rename_project', 'No such file');
    await config.renameProject('   ');
    expect(backend.calls).toEqual([]);
    await config.renameProject('B');
    expect(page.errors.message).toBe('No such file');
  });

  const NOTES = { id: P, name: 'Notes', bundle_id: '', created_at: 1 };
  const LEFT_BEHIND =
    'The project was deleted, but a folder inside it could not be removed (Permission denied). Tallox tries again at its next start.';

  it.each([
    {
      what: 'a deletion goes Home, then the cloud copy goes',
      local: null,
      cloud: null,
      listedAfter: [],
      calls: ['delete_project', 'list_projects', 'delete_cloud_project', 'list_projects'],
      refused: null,
      route: 'home',
      toast: null,
    },
    {
      what: 'a cloud copy left behind is said, since a sync would bring the project back',
      local: null,
      cloud: 'A sync is running — try again once it ends.',
      listedAfter: [],
      calls: ['delete_project', 'list_projects', 'delete_cloud_project', 'list_projects'],
      refused: null,
      route: 'home',
      toast:
        'The project was deleted on this Mac, but its cloud copy was not: A sync is running — try again once it ends.',
    },
    {
      what: 'a refused deletion stays on the project, says why and keeps the cloud copy',
      local: 'Permission denied',
      cloud: null,
      listedAfter: [NOTES],
      calls: ['delete_project', 'list_projects'],
      refused: 'The project was not deleted: Permission denied',
      route: 'project',
      toast: null,
    },
    {
      what: 'a failure once the project left the list is a deletion, and what was left behind is said',
      local: LEFT_BEHIND,
      cloud: null,
      listedAfter: [],
      calls: ['delete_project', 'list_projects', 'list_projects', 'delete_cloud_project', 'list_projects'],
      refused: null,
      route: 'home',
      toast: LEFT_BEHIND,
    },
  ])('$what', async ({ local, cloud, listedAfter, calls, refused, route, toast }) => {
    if (local === null) backend.on('delete_project', null);
    else backend.fail('delete_project', local);
    if (cloud === null) backend.on('delete_cloud_project', null);
    else backend.fail('delete_cloud_project', cloud);
    backend.on('list_projects', listedAfter);
    page.projects.list = [NOTES];
    expect(await config.deleteCurrent()).toBe(refused);
    expect(backend.calls.map((c) => c.cmd)).toEqual(calls);
    expect(page.navigation.route).toBe(route);
    expect(page.navigation.project).toBe(P);
    expect(page.projects.list).toEqual(listedAfter);
    expect(page.errors.message).toBe(toast);
  });

  it('a list that cannot be read after a failed deletion counts as not deleted', async () => {
    backend.fail('delete_project', 'Permission denied').fail('list_projects', 'Input/output error');
    page.projects.list = [NOTES];
    expect(await config.deleteCurrent()).toBe('The project was not deleted: Permission denied');
    expect(backend.callsOf('delete_cloud_project')).toEqual([]);
    expect(page.navigation.route).toBe('project');
  });
});
