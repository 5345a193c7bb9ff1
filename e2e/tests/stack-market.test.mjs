// The Market screen and a project's Live tab against tallox-headless, the
// App Store and the movers answered by the fake App Store from the C++
// tests' fixtures.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot } from '../lib/browser.mjs';
import { cloudPublishableKey, fakeFixtures, startFake, startStack, waitUntil } from '../lib/stack.mjs';

describe('Market against the backend', () => {
  let store = null;
  let stack = null;
  before(async () => {
    store = await startFake('fake_appstore', {
      fixtures: fakeFixtures('appstore'),
      apikey: await cloudPublishableKey(),
    });
    stack = await startStack({
      env: {
        TALLOX_TEST_APPSTORE_WEB: store.origin,
        TALLOX_TEST_APPSTORE_FEED: store.origin,
        TALLOX_TEST_CLOUD: store.origin,
      },
      // The default bundle prefix gives the first the bundle id of a published app.
      prepare: async ({ call }) => {
        await call('create_project', { name: 'Pebble' });
        await call('create_project', { name: 'Driftwood' });
      },
    });
  });
  after(async () => {
    await stack?.close();
    await store?.stop();
  });

  const requestsTo = async (pattern) => (await store.requests()).filter((r) => pattern.test(r.path));

  test('a chart, then an app with its facts and US reviews, and its link through the opener', async () => {
    const { page } = stack;
    await page.getByTestId('sidebar').getByRole('button', { name: 'Market' }).click();
    const rows = page.getByTestId('app-row');
    await rows.nth(1).waitFor();
    assert.deepEqual(await rows.locator('.font-medium').allTextContents(), ['Pebble Notes', 'Lantern Budget']);
    assert.deepEqual(await page.getByTestId('position').allTextContents(), ['1', '2']);
    assert.deepEqual(
      (await requestsTo(/apps\.json$/)).map((r) => r.path),
      ['/api/v2/us/apps/top-free/50/apps.json'],
    );
    await screenshot(page, 'stack-market');

    await rows.filter({ hasText: 'Pebble Notes' }).click();
    const detail = page.getByTestId('detail');
    await detail.getByTestId('fact').filter({ hasText: '★' }).waitFor();
    const facts = Object.fromEntries(
      await detail
        .getByTestId('fact')
        .evaluateAll((els) => els.map((e) => [e.dataset.label, e.querySelector('dd').textContent])),
    );
    assert.deepEqual(facts, {
      Rating: '★ 4.6 (1.3K)',
      Price: 'Free',
      Category: 'Productivity',
      Age: '4+',
      Size: '46 MB',
      Version: '2.4.1',
      Updated: 'Nov 2026',
      Released: 'Mar 2021',
      'Min iOS': '16.0',
      Languages: '3',
      Seller: 'Quiet Stone Limited',
    });
    // The null among the screenshot addresses is left out.
    assert.equal(await detail.getByTestId('strip').locator('img').count(), 2);

    // The entry without a rating gives no review.
    const reviews = detail.getByTestId('review');
    await reviews.first().waitFor();
    assert.deepEqual(await reviews.locator('.font-medium').allTextContents(), ['Just works', 'Slow start']);
    assert.deepEqual(await detail.getByTestId('stars').evaluateAll((els) => els.map((e) => e.dataset.count)), [
      '5',
      '2',
    ]);
    // The lookup and the reviews are asked for at once: either may come first.
    const asked = (await store.requests())
      .slice(1)
      .map((r) => [r.path, r.query])
      .sort();
    assert.deepEqual(asked, [
      ['/lookup', 'id=1001'],
      ['/us/rss/customerreviews/id=1001/sortby=mostrecent/json', ''],
    ]);
    await screenshot(page, 'stack-market-app');

    await detail.getByRole('button', { name: 'App Store' }).click();
    await waitUntil(async () => (await stack.opened()).length > 0);
    assert.deepEqual(await stack.opened(), [['http://127.0.0.1/app/pebble-notes/id1001']]);
    await detail.getByRole('button', { name: 'Close' }).click();
  });

  test('the movers panel from the backend, with the publishable key', async () => {
    const { page } = stack;
    await page.getByRole('button', { name: 'Movers' }).click();
    const up = page.getByTestId('movers-up');
    await up.getByTestId('mover').waitFor();
    assert.match(await up.innerText(), /Pebble Notes\s+Quiet Stone Ltd\s+6/);
    assert.equal(await up.getByTestId('delta').textContent(), '6');
    assert.match(await page.getByTestId('movers-down').textContent(), /^Top losers\s*—$/);
    assert.match(await page.getByTestId('movers-new').innerText(), /Lantern Budget\s+Harbor Apps\s+NEW/);
    await screenshot(page, 'stack-market-movers');

    const calls = await requestsTo(/market_movers/);
    assert.deepEqual(
      calls.map((r) => [r.method, r.apikey, JSON.parse(r.body)]),
      [['POST', 'ok', { p_country: 'us', p_kind: 'top-free' }]],
    );
  });

  test("a project's Live tab finds its published app by bundle id, or says it is not on the store", async () => {
    const { page } = stack;
    const sidebar = page.getByTestId('sidebar');
    await sidebar.getByRole('button', { name: 'Pebble' }).click();
    await page.getByRole('tab', { name: 'Live' }).click();
    const card = page.getByTestId('live-app');
    await card.waitFor();
    assert.match(await card.innerText(), /Pebble Notes\s+4\.6\s*1\.3K ratings/);
    const reviews = page.getByTestId('live').getByTestId('review');
    await reviews.nth(1).waitFor();
    assert.equal(await reviews.count(), 2);
    await screenshot(page, 'stack-live');

    await sidebar.getByRole('button', { name: 'Driftwood' }).click();
    await page.getByRole('tab', { name: 'Live' }).click();
    await page.getByTestId('not-live').getByText('Not on the App Store yet').waitFor();

    const asked = (await requestsTo(/^\/lookup$|customerreviews/)).slice(-3).map((r) => [r.path, r.query]);
    assert.deepEqual(asked, [
      ['/lookup', 'bundleId=com.example.pebble&country=us'],
      ['/us/rss/customerreviews/id=1001/sortby=mostrecent/json', ''],
      ['/lookup', 'bundleId=com.example.driftwood&country=us'],
    ]);
  });
});
