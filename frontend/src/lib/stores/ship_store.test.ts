import { beforeEach, describe, expect, it } from 'vitest';
import { backend } from '../testing/fake_backend';
import { pageStores, type PageStores } from '../testing/page_stores';
import { BuildStore } from './build.svelte';
import { ShipStore } from './ship.svelte';

let page: PageStores;
let store: BuildStore;
let ship: ShipStore;
let clipboard: string[];

const P = 'notes-1';

beforeEach(() => {
  localStorage.clear();
  backend.reset();
  backend.on('save_chat', null).on('sync', {}).on('list_projects', []).on('stop_build', null);
  clipboard = [];
  page = pageStores();
  page.agent.engine = 'claude-code';
  page.navigation.openProject(P);
  store = new BuildStore({ ...page, clock: () => 1_000_000 });
  ship = new ShipStore({
    ...page,
    build: store,
    writeClipboard: async (text) => void clipboard.push(text),
    openLink: async (url) => void backend.opened.push(url),
  });
});

describe('ship and upload', () => {
  it.each([
    { name: 'ship', answer: { ipa_path: '/w/dist/App.ipa' }, status: 'Signed .ipa · /w/dist/App.ipa' },
    {
      name: 'upload',
      answer: 'Uploaded — your build is processing in TestFlight (App Store Connect).',
      status: 'Uploaded — your build is processing in TestFlight (App Store Connect).',
    },
  ] as const)('$name leaves its result in the status line', async ({ name, answer, status }) => {
    backend.on(name, answer);
    store.onProgress(P, 'log', 'archiving');
    await ship[name]();
    expect(store.run(P).status).toBe(status);
    expect(store.run(P).log).toBe('archiving\n');
    expect(store.isBuilding(P)).toBe(false);
    expect(store.run(P).messages).toBeNull();
  });

  it('a stopped ship reads "Stopped." after its failure', async () => {
    const ships = backend.defer('ship');
    const running = ship.ship();
    expect(store.run(P).status).toBe('Starting…');
    await store.stop();
    ships[0]!.reject('xcodebuild failed');
    await running;
    expect(store.run(P).status).toBe('Stopped.');
  });

  it('createApp copies the bundle id and opens App Store Connect', async () => {
    page.projects.list = [{ id: P, name: 'Notes', bundle_id: 'com.example.notes', created_at: 1 }];
    await ship.createApp();
    expect(clipboard).toEqual(['com.example.notes']);
    expect(backend.opened).toEqual(['https://appstoreconnect.apple.com/apps']);
    expect(store.run(P).status).toBe(
      'Bundle id copied · com.example.notes — create the app in App Store Connect (New App), then TestFlight',
    );
  });
});
