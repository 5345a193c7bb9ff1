import { beforeEach, describe, expect, it } from 'vitest';
import { backend, marketApp, rawShot, settled } from '../testing/fake_backend';
import { BrandStore } from './brand.svelte';
import { MarketStore } from './market.svelte';
import { EMPTY_KIT } from '../marketing_records';

beforeEach(() => backend.reset());

describe('brand store', () => {
  it('loads the five records once, all at once, and keeps them by project', async () => {
    const store = new BrandStore();
    const held = backend.defer('get_brand');
    backend.on('get_app_icon', 'ICON').on('get_posts', [{ headline: 'H', caption: 'C' }, { headline: 3 }]);
    backend
      .on('get_post_images', { '0': 'IMG0', '1': '' })
      .on('list_shots', [rawShot('shot-1.png'), { src: 'no name' }]);
    const loading = store.load('p');
    void store.load('p');
    await settled();
    expect(backend.calls.map((c) => c.cmd).sort()).toEqual([
      'get_app_icon',
      'get_brand',
      'get_post_images',
      'get_posts',
      'list_shots',
    ]);
    expect(backend.calls.every((c) => c.args.projectId === 'p')).toBe(true);
    held[0]?.resolve({ palette: ['#000'], tagline: 'Calm' });
    await loading;
    expect(store.brand('p')).toEqual({ ...EMPTY_KIT, palette: ['#000'], tagline: 'Calm' });
    expect(store.icon('p')).toBe('ICON');
    expect(store.postsOf('p')).toEqual([
      { headline: 'H', caption: 'C' },
      { headline: '', caption: '' },
    ]);
    expect(store.imagesOf('p')).toEqual({ '0': 'IMG0' });
    expect(store.shotsOf('p')).toEqual(['data:image/png;base64,shot-1.png']);
    expect(store.brand('other')).toEqual(EMPTY_KIT);
  });

  it('shows what only fills the view by its default and asks again on the next load', async () => {
    const reported: string[] = [];
    const store = new BrandStore((m) => reported.push(m));
    await store.load('');
    expect(backend.calls).toEqual([]);
    backend.on('get_brand', { tagline: 'Calm', palette: [] }).on('get_posts', []);
    await store.load('p');
    expect(backend.calls).toHaveLength(5);
    expect([
      store.brand('p').tagline,
      store.icon('p'),
      store.postsOf('p'),
      store.imagesOf('p'),
      store.shotsOf('p'),
    ]).toEqual(['Calm', '', [], {}, []]);
    expect(reported).toEqual([]);
    expect(store.loaded).toEqual({});
    await store.load('p');
    expect(backend.callsOf('get_brand')).toHaveLength(2);
  });

  it.each([
    ['get_brand', "Couldn't read brand.json: bad json."],
    ['get_posts', "Couldn't read posts.json: bad json."],
  ])('reports a %s that failed, keeps nothing in its place and asks again on the next load', async (cmd, message) => {
    const reported: string[] = [];
    const store = new BrandStore((m) => reported.push(m));
    backend.on('get_brand', { tagline: 'Calm', palette: [] }).on('get_posts', [{ headline: 'H', caption: 'C' }]);
    backend.on('get_app_icon', '').on('get_post_images', {}).on('list_shots', []);
    backend.fail(cmd, message);
    const loading = store.load('p');
    void store.load('p');
    await loading;
    expect(reported).toEqual([message]);
    expect(backend.callsOf(cmd)).toHaveLength(1);
    expect(store.loaded).toEqual({});
    expect(cmd === 'get_brand' ? 'p' in store.brands : 'p' in store.posts).toBe(false);
    backend.on('get_brand', { tagline: 'Calm', palette: [] }).on('get_posts', [{ headline: 'H', caption: 'C' }]);
    await store.load('p');
    expect(store.loaded).toEqual({ p: true });
    expect([store.brand('p').tagline, store.postsOf('p')]).toEqual(['Calm', [{ headline: 'H', caption: 'C' }]]);
  });

  it('stores and resets post images per project', () => {
    const store = new BrandStore();
    store.setPostImage('p', 2, 'A');
    store.setPostImage('q', 0, 'B');
    store.resetPostImages('p');
    expect([store.imagesOf('p'), store.imagesOf('q')]).toEqual([{}, { '0': 'B' }]);
  });
});

describe('market store', () => {
  it('asks for a key once it is cached, and again after a failure', async () => {
    const store = new MarketStore();
    backend.fail('app_chart', 'offline');
    await store.loadChart('top-free', 'us');
    expect(store.charts).toEqual({});
    backend.on('app_chart', [marketApp({ id: 5, rating: 'x' })]);
    await store.loadChart('top-free', 'us');
    await store.loadChart('top-free', 'us');
    expect(backend.callsOf('app_chart')).toEqual([
      { kind: 'top-free', country: 'us' },
      { kind: 'top-free', country: 'us' },
    ]);
    expect(store.charts['top-free:us']?.[0]).toMatchObject({ id: 5, rating: 0, name: 'Calm Days' });
  });

  it.each([
    ['charts', 'app_chart', (s: MarketStore) => s.loadChart('top-free', 'us'), (s: MarketStore) => s.chartFailures],
    [
      'movers',
      'market_movers',
      (s: MarketStore) => s.loadMovers('top-free', 'us'),
      (s: MarketStore) => s.moverFailures,
    ],
  ] as const)('%s: a failed load keeps its message until the key is asked again', async (_, cmd, load, failures) => {
    const store = new MarketStore();
    backend.fail(cmd, 'Chart fetch failed');
    await load(store);
    expect(failures(store)).toEqual({ 'top-free:us': 'Chart fetch failed' });
    const held = backend.defer(cmd);
    const again = load(store);
    expect(failures(store)).toEqual({});
    held[0]?.resolve([]);
    await again;
    expect(failures(store)).toEqual({});
  });

  it('keeps movers apart by kind and storefront', async () => {
    const store = new MarketStore();
    backend.on('market_movers', (args: Record<string, unknown>) =>
      args.country === 'br' ? [] : [{ appId: 9, delta: 2 }],
    );
    await store.loadMovers('top-paid', 'br');
    await store.loadMovers('top-paid', 'us');
    expect(backend.callsOf('market_movers')).toEqual([
      { country: 'br', kind: 'top-paid' },
      { country: 'us', kind: 'top-paid' },
    ]);
    expect(store.movers['top-paid:br']).toEqual([]);
    expect(store.movers['top-paid:us']?.[0]).toMatchObject({ appId: 9, delta: 2, isNew: false });
  });
});
