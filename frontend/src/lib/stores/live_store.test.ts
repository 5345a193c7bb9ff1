import { beforeEach, describe, expect, it } from 'vitest';
import { backend } from '../testing/fake_backend';
import { LiveStore } from './live.svelte';

const APP = {
  id: 42,
  name: 'Notes',
  icon: 'https://i/x.png',
  rating: 4.5,
  ratingCount: 10,
  url: 'https://apps.apple.com/x',
};

beforeEach(() => backend.reset());

describe('liveStore', () => {
  it('looks the app up, then its reviews; a failure of the reviews is no reviews', async () => {
    backend.on('app_lookup_by_bundle', APP).fail('app_reviews', 'reviews down');
    const live = new LiveStore();
    await live.load('p1', 'com.x.notes');
    expect(live.byProject.p1).toEqual({ app: APP, reviews: [], loading: false, error: null });
    expect(backend.calls).toEqual([
      { cmd: 'app_lookup_by_bundle', args: { bundleId: 'com.x.notes', country: 'us' } },
      { cmd: 'app_reviews', args: { id: 42, country: 'us' } },
    ]);
  });

  it('keeps an entry, even a failed one, until refresh', async () => {
    backend.fail('app_lookup_by_bundle', 'lookup failed');
    const live = new LiveStore();
    await live.load('p1', 'com.x.notes');
    await live.load('p1', 'com.x.notes');
    expect(live.byProject.p1).toEqual({ app: null, reviews: [], loading: false, error: 'lookup failed' });
    expect(backend.callsOf('app_lookup_by_bundle')).toHaveLength(1);
    backend.on('app_lookup_by_bundle', null);
    await live.refresh('p1', 'com.x.notes');
    expect(live.byProject.p1).toEqual({ app: null, reviews: [], loading: false, error: null });
    expect(backend.callsOf('app_reviews')).toHaveLength(0);
  });

  it('drops the answer of an older fetch of the same project', async () => {
    const held = backend.defer('app_lookup_by_bundle');
    backend.on('app_reviews', []);
    const live = new LiveStore();
    const first = live.refresh('p1', 'com.x.notes');
    const second = live.refresh('p1', 'com.x.notes');
    held[1]!.resolve({ ...APP, name: 'Newer' });
    await second;
    held[0]!.reject('stale failure');
    await first;
    expect(live.byProject.p1).toMatchObject({ app: { name: 'Newer' }, loading: false, error: null });
  });
});
