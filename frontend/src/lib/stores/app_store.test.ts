import { beforeEach, describe, expect, it, vi } from 'vitest';
import { backend } from '../testing/fake_backend';
import { AppStore } from './app.svelte';

const USER = { id: 'u1', email: 'ada@example.com', user_metadata: { avatar_url: '', picture: '' } };

beforeEach(() => {
  localStorage.clear();
  backend.reset();
});

describe('start from local storage', () => {
  it.each([
    { stored: {}, engine: '', model: '', collapsed: false, onboarding: true },
    {
      stored: {
        'tallox.agent': '{"engine":"codex","model":"gpt-5.4"}',
        'tallox.sidebarCollapsed': '1',
        'tallox.onboarded': '1',
      },
      engine: 'codex',
      model: 'gpt-5.4',
      collapsed: true,
      onboarding: false,
    },
    {
      stored: { 'tallox.agent': '{"engine":"codex","model":3}', 'tallox.onboarded': 'yes' },
      engine: '',
      model: '',
      collapsed: false,
      onboarding: true,
    },
  ])('$stored', ({ stored, engine, model, collapsed, onboarding }) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    const app = new AppStore();
    expect([app.engine, app.model, app.sidebarCollapsed, app.onboarding]).toEqual([
      engine,
      model,
      collapsed,
      onboarding,
    ]);
    expect([app.route, app.tab, app.feedbackCategory, app.syncState]).toEqual(['home', 'build', 'idea', 'off']);
  });
});

describe('engine reconciliation', () => {
  it.each([
    {
      name: 'keeps an installed agent and its custom model',
      stored: { engine: 'codex', model: 'my-model' },
      installed: ['claude-code', 'codex'],
      want: { engine: 'codex', model: 'my-model' },
      written: false,
    },
    {
      name: 'replaces an agent no longer installed',
      stored: { engine: 'grok', model: 'grok-build' },
      installed: ['claude-code', 'codex'],
      want: { engine: 'claude-code', model: '' },
      written: true,
    },
    {
      name: 'picks the first when none was stored',
      stored: null,
      installed: ['codex'],
      want: { engine: 'codex', model: '' },
      written: true,
    },
    {
      name: 'empties the choice when none is installed',
      stored: { engine: 'codex', model: 'x' },
      installed: [],
      want: { engine: '', model: '' },
      written: true,
    },
  ])('$name', async ({ stored, installed, want, written }) => {
    if (stored) localStorage.setItem('tallox.agent', JSON.stringify(stored));
    backend.on('list_engines', installed);
    const app = new AppStore();
    await app.loadEngines();
    expect({ engine: app.engine, model: app.model }).toEqual(want);
    expect(app.engines).toEqual(installed);
    const after = localStorage.getItem('tallox.agent');
    expect(after).toBe(written ? JSON.stringify(want) : stored && JSON.stringify(stored));
  });

  it('leaves everything as it was when the list fails', async () => {
    localStorage.setItem('tallox.agent', '{"engine":"grok","model":""}');
    backend.fail('list_engines', 'boom');
    const app = new AppStore();
    await app.loadEngines();
    expect([app.engine, app.engines]).toEqual(['grok', []]);
  });
});

describe('agent choice', () => {
  it('setEngine resets the model; setModel stores it with the engine', () => {
    const app = new AppStore();
    app.setEngine('codex');
    app.setModel('gpt-5.5');
    expect(localStorage.getItem('tallox.agent')).toBe('{"engine":"codex","model":"gpt-5.5"}');
    app.setEngine('grok');
    expect(app.model).toBe('');
    expect(localStorage.getItem('tallox.agent')).toBe('{"engine":"grok","model":""}');
  });
});

describe('user and sync', () => {
  it('loadUser checks the admin flag, then syncs and reloads projects', async () => {
    backend.on('current_user', USER).on('check_admin', true).on('sync', { restored: 1, pushed: 0 });
    backend.on('list_projects', [{ id: 'a-1', name: 'A', bundle_id: 'com.example.a', created_at: 1 }]);
    const app = new AppStore();
    await app.loadUser();
    expect(backend.calls.map((c) => c.cmd)).toEqual(['current_user', 'check_admin', 'sync', 'list_projects']);
    expect([app.user?.email, app.isAdmin, app.syncState, app.projects.length]).toEqual([
      'ada@example.com',
      true,
      'synced',
      1,
    ]);
  });

  it('a failed sync shows as "error" with its message, and lists what it restored', async () => {
    const message = "Couldn't restore “P”: its code backup could not be downloaded (503: down).";
    backend.on('current_user', USER).fail('check_admin', 'x').fail('sync', message).on('list_projects', []);
    const app = new AppStore();
    await app.loadUser();
    expect([app.isAdmin, app.syncState, app.error]).toEqual([false, 'error', message]);
    expect(backend.calls.map((c) => c.cmd)).toEqual(['current_user', 'check_admin', 'sync', 'list_projects']);
  });

  it('signed out: no admin check, no sync, markDirty does nothing', async () => {
    backend.on('current_user', null);
    const app = new AppStore();
    await app.loadUser();
    await app.doSync();
    app.markDirty();
    expect(backend.calls.map((c) => c.cmd)).toEqual(['current_user']);
    expect(app.syncState).toBe('off');
  });

  it('a failed sign-in goes to the toast and keeps the user', async () => {
    backend.fail('sign_in', 'Sign-in was cancelled or timed out.');
    const app = new AppStore();
    await app.signIn('apple');
    expect(backend.callsOf('sign_in')).toEqual([{ provider: 'apple' }]);
    expect([app.user, app.error]).toEqual([null, 'Sign-in was cancelled or timed out.']);
  });

  it('sign-out resets at once, even when the sync still ends later', async () => {
    const syncs = backend.defer('sync');
    backend.on('sign_in', USER).on('check_admin', true).fail('sign_out', 'x');
    const app = new AppStore();
    const signingIn = app.signIn('apple');
    await vi.waitFor(() => expect(app.syncState).toBe('syncing'));
    await app.signOut();
    expect([app.user, app.isAdmin, app.syncState]).toEqual([null, false, 'off']);
    syncs[0]!.resolve({});
    backend.on('list_projects', []);
    await signingIn;
    expect(app.syncState).toBe('synced');
  });
});

describe('projects', () => {
  it('rename trims, marks dirty, renames, reloads and syncs', async () => {
    backend.on('rename_project', {}).on('list_projects', []).on('sync', {});
    const app = new AppStore();
    app.user = USER;
    app.openProject('a-1');
    await app.renameProject('  New name ');
    expect(backend.calls.map((c) => c.cmd)).toEqual(['rename_project', 'list_projects', 'sync', 'list_projects']);
    expect(backend.callsOf('rename_project')).toEqual([{ id: 'a-1', name: 'New name' }]);
  });

  it('a failed rename goes to the toast; a blank one does nothing', async () => {
    backend.fail('rename_project', 'No such file');
    const app = new AppStore();
    app.openProject('a-1');
    await app.renameProject('   ');
    expect(backend.calls).toEqual([]);
    await app.renameProject('B');
    expect(app.error).toBe('No such file');
  });

  it('delete goes home first, then removes the cloud copy once the local one is gone', async () => {
    backend.on('delete_project', null).fail('delete_cloud_project', 'Signed out.').on('list_projects', []);
    const app = new AppStore();
    app.projects = [{ id: 'a-1', name: 'A', bundle_id: '', created_at: 1 }];
    app.openProject('a-1');
    await app.deleteCurrent();
    expect(app.route).toBe('home');
    expect(app.project).toBe('a-1');
    expect(backend.calls.map((c) => c.cmd)).toEqual(['delete_project', 'delete_cloud_project', 'list_projects']);
    expect(backend.callsOf('delete_cloud_project')).toEqual([{ projectId: 'a-1' }]);
    expect(app.projects).toEqual([]);
    // A cloud copy left behind would come back with the next sync.
    expect(app.error).toBe('Signed out.');
  });

  it('a failed local delete is shown and keeps the cloud copy', async () => {
    const listed = [{ id: 'a-1', name: 'A', bundle_id: '', created_at: 1 }];
    backend.fail('delete_project', 'Permission denied').on('list_projects', listed);
    const app = new AppStore();
    app.projects = listed;
    app.openProject('a-1');
    await app.deleteCurrent();
    expect(backend.calls.map((c) => c.cmd)).toEqual(['delete_project', 'list_projects']);
    expect(app.projects).toEqual(listed);
    expect(app.error).toBe('Permission denied');
  });

  it('clean shows its failure through the toast', async () => {
    backend.fail('clean_build', 'Permission denied');
    const app = new AppStore();
    await app.cleanBuild('a-1');
    expect(backend.callsOf('clean_build')).toEqual([{ projectId: 'a-1' }]);
    expect(app.error).toBe('Permission denied');
  });

  it('currentName and find read the loaded list', () => {
    const app = new AppStore();
    app.projects = [{ id: 'a-1', name: 'Alpha', bundle_id: 'com.example.alpha', created_at: 1 }];
    expect(app.currentName()).toBe('');
    app.openProject('a-1');
    expect([app.route, app.tab, app.currentName()]).toEqual(['project', 'build', 'Alpha']);
    expect(app.find('zz')).toBeUndefined();
  });

  it('a failed list keeps the previous one', async () => {
    backend.fail('list_projects', 'x');
    const app = new AppStore();
    app.projects = [{ id: 'a-1', name: 'A', bundle_id: '', created_at: 1 }];
    await app.loadProjects();
    expect(app.projects).toHaveLength(1);
  });
});

describe('flags', () => {
  it('toggleSidebar and finishOnboarding persist', () => {
    const app = new AppStore();
    app.toggleSidebar();
    expect(localStorage.getItem('tallox.sidebarCollapsed')).toBe('1');
    app.toggleSidebar();
    expect(localStorage.getItem('tallox.sidebarCollapsed')).toBe('0');
    app.finishOnboarding();
    expect([app.onboarding, localStorage.getItem('tallox.onboarded')]).toEqual([false, '1']);
  });

  it('openFeedback keeps the last category unless given one', () => {
    const app = new AppStore();
    app.openFeedback('bug');
    app.closeFeedback();
    app.openFeedback();
    expect([app.feedbackOpen, app.feedbackCategory]).toEqual([true, 'bug']);
  });
});
