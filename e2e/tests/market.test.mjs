// The Market screen on the built page with a scripted backend.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBackend, withPage } from '../lib/fake_page.mjs';
import { screenshot } from '../lib/browser.mjs';
import { CHART, NEWCOMER, RISER, app } from '../lib/fixtures.mjs';

const CHARTS = {
  'top-free:us': CHART,
  'top-paid:us': [app(3, 'Pro Focus', { price: '$4.99' })],
  'top-free:br': [app(4, 'Calma')],
};

function marketBackend() {
  return new FakeBackend()
    .on('app_chart', ({ kind, country }) => CHARTS[`${kind}:${country}`] ?? [])
    .on('app_lookup', () => null)
    .on('app_reviews', []);
}

async function openMarket(page) {
  await page.getByTestId('sidebar').getByRole('button', { name: 'Market' }).click();
  await page.getByTestId('market').waitFor();
}

const rowNames = (page) => page.getByTestId('app-row').locator('.font-medium').allTextContents();

describe('Market', () => {
  test('charts are cached per kind and storefront; an app shows its facts, texts and US reviews', async () => {
    const backend = marketBackend();
    const long = `${'Plan your day. '.repeat(20)}<script>window.__pwned=1</script>`;
    backend.on('app_lookup', ({ id }) =>
      app(id, 'Calma', {
        rating: 4.56,
        ratingCount: 12345,
        sizeBytes: 1610612736,
        updated: 'last Tuesday',
        description: long,
        releaseNotes: 'Bug fixes',
        advisories: ['Infrequent Mild Realistic Violence'],
        screenshots: ['https://img.test/s1.png', 'https://img.test/s2.png'],
      }),
    );
    backend.on('app_reviews', () => [
      { rating: 9, title: '<b>Great</b>', content: 'Loved it', author: 'a' },
      ...Array.from({ length: 9 }, (_, i) => ({ rating: i % 3, title: `Review ${i}`, content: 'ok', author: 'b' })),
    ]);

    await withPage({ backend }, async ({ page, opened }) => {
      await openMarket(page);
      await page.getByTestId('app-row').nth(1).waitFor();
      assert.deepEqual(await rowNames(page), ['Calm Days', 'Sleep Well']);
      assert.deepEqual(await page.getByTestId('position').allTextContents(), ['1', '2']);

      await page.getByRole('button', { name: 'Top Paid' }).click();
      await page.getByTestId('app-row').filter({ hasText: 'Pro Focus' }).waitFor();
      assert.match(await page.getByTestId('row-meta').first().textContent(), /Health\s*· \$4\.99/);
      await page.getByRole('button', { name: 'Top Free' }).click();
      assert.deepEqual(await rowNames(page), ['Calm Days', 'Sleep Well']);
      assert.deepEqual(backend.callsOf('app_chart'), [
        { kind: 'top-free', country: 'us' },
        { kind: 'top-paid', country: 'us' },
      ]);

      await page.getByLabel('Storefront').selectOption('br');
      await page.getByTestId('app-row').filter({ hasText: 'Calma' }).click();
      const detail = page.getByTestId('detail');
      await detail.getByTestId('fact').filter({ hasText: '★ 4.6 (12.3K)' }).waitFor();
      assert.deepEqual(await backend.waitFor('app_reviews'), [{ id: 4, country: 'us' }]);
      assert.deepEqual(backend.callsOf('app_lookup'), [{ id: 4 }]);
      const facts = Object.fromEntries(
        await detail
          .getByTestId('fact')
          .evaluateAll((els) => els.map((e) => [e.dataset.label, e.querySelector('dd').textContent])),
      );
      assert.deepEqual(facts, {
        Rating: '★ 4.6 (12.3K)',
        Price: 'Free',
        Category: 'Health',
        Age: '4+',
        Size: '1.5 GB',
        Version: '1.0',
        Updated: '—',
        Released: 'Jan 2020',
        'Min iOS': '16.0',
        Languages: '2',
        Seller: 'Calma Labs',
      });
      assert.equal(await detail.getByTestId('strip').locator('img').count(), 2);
      await detail.getByText('Infrequent Mild Realistic Violence').waitFor();
      assert.equal(await page.getByTestId('app-row').and(page.locator('[data-selected="true"]')).count(), 1);

      const description = detail.getByTestId('text-description');
      assert.equal(await description.locator('p').textContent(), long);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await description.getByRole('button', { name: 'Show more' }).click();
      await description.getByRole('button', { name: 'Show less' }).waitFor();
      assert.equal(await detail.getByTestId('text-notes').getByRole('button').count(), 0);

      const reviews = detail.getByTestId('review');
      await reviews.first().waitFor();
      assert.equal(await reviews.count(), 8);
      assert.equal(await reviews.first().locator('.font-medium').textContent(), '<b>Great</b>');
      assert.deepEqual(
        await detail.getByTestId('stars').evaluateAll((els) => els.slice(0, 4).map((e) => e.dataset.count)),
        ['5', '0', '1', '2'],
      );

      await detail.getByRole('button', { name: 'App Store' }).click();
      assert.deepEqual(opened, ['https://apps.test/app/4']);
      await screenshot(page, 'market');
      await detail.getByRole('button', { name: 'Close' }).click();
      await detail.waitFor({ state: 'detached' });
    });
  });

  test('search: spaces send nothing, failures keep the results, only the newest answer shows', async () => {
    const backend = marketBackend();
    const held = backend.defer('app_search');

    await withPage({ backend }, async ({ page, settled }) => {
      await openMarket(page);
      const input = page.getByPlaceholder('Search any app on the App Store…');
      await input.fill('   ');
      await input.press('Enter');
      await page.getByTestId('market-controls').waitFor();
      assert.equal(backend.callsOf('app_search').length, 0);

      await input.fill(' calm ');
      await input.press('Enter');
      await input.fill('sleep');
      await input.press('Enter');
      await backend.waitFor('app_search', 2);
      assert.deepEqual(backend.callsOf('app_search'), [{ query: 'calm' }, { query: 'sleep' }]);
      held[1].resolve([app(20, 'Sleep Sounds')]);
      await page.getByTestId('app-row').filter({ hasText: 'Sleep Sounds' }).waitFor();
      held[0].resolve([app(10, 'Calm Old')]);
      await settled('app_search', 2);
      assert.deepEqual(await rowNames(page), ['Sleep Sounds']);
      assert.equal(await page.getByTestId('position').count(), 0);
      assert.equal(await page.getByTestId('market-controls').count(), 0);

      await page.getByRole('button', { name: 'Search', exact: true }).click();
      held[2].reject('Search failed: offline');
      await page.getByTestId('market-error').filter({ hasText: 'Search failed: offline' }).waitFor();
      assert.deepEqual(await rowNames(page), ['Sleep Sounds']);

      await page.getByRole('button', { name: 'Clear search' }).click();
      await page.getByTestId('app-row').filter({ hasText: 'Calm Days' }).waitFor();
      assert.equal(await input.inputValue(), '');
      // Clearing the search clears its error too.
      assert.equal(await page.getByTestId('market-error').count(), 0);
    });
  });

  test('movers: the tracking notice, "—" columns, and a mover opened before its lookup answers', async () => {
    const backend = marketBackend();
    backend.on('market_movers', ({ country }) =>
      country === 'us'
        ? []
        : country === 'gb'
          ? [NEWCOMER]
          : [
              RISER,
              {
                appId: 9,
                name: 'Faller',
                developer: 'F',
                icon: '',
                url: 'javascript:alert(1)',
                genre: 'Games',
                rank: 30,
                prevRank: 4,
                delta: -26,
                isNew: false,
              },
            ],
    );
    const lookups = backend.defer('app_lookup');

    await withPage({ backend }, async ({ page, opened, settled, flush }) => {
      await openMarket(page);
      await page.getByRole('button', { name: 'Movers' }).click();
      await page.getByTestId('movers-empty').waitFor();
      assert.equal(
        await page.getByTestId('movers-empty').textContent(),
        'Movers show up after a day of tracking — tallox snapshots the charts daily and compares them. Check back tomorrow.',
      );

      await page.getByLabel('Storefront').selectOption('gb');
      await page.getByTestId('movers-new').getByTestId('mover').waitFor();
      assert.match(await page.getByTestId('movers-up').textContent(), /^Top gainers\s*—$/);
      assert.match(await page.getByTestId('movers-down').textContent(), /^Top losers\s*—$/);

      await page.getByLabel('Storefront').selectOption('de');
      await page.getByTestId('movers-up').getByTestId('mover').waitFor();
      assert.equal(await page.getByTestId('movers-up').getByTestId('delta').textContent(), '7');
      assert.equal(await page.getByTestId('movers-down').getByTestId('delta').textContent(), '26');
      await screenshot(page, 'market-movers');

      // The card shows the mover at once; an answer for an app no longer open is dropped.
      await page.getByTestId('movers-up').getByTestId('mover').click();
      const detail = page.getByTestId('detail');
      await detail.getByTestId('detail-name').filter({ hasText: 'Riser' }).waitFor();
      assert.deepEqual(await detail.getByTestId('fact').locator('dd').allTextContents(), [
        '—',
        'Free',
        'Games',
        '—',
        '—',
        '—',
        '—',
        '—',
        '—',
        '—',
        'R',
      ]);
      await page.getByTestId('movers-down').getByTestId('mover').click();
      await detail.getByTestId('detail-name').filter({ hasText: 'Faller' }).waitFor();
      await backend.waitFor('app_lookup', 2);
      lookups[0].resolve(app(8, 'Riser Full'));
      await settled('app_lookup', 1);
      assert.equal(await detail.getByTestId('detail-name').textContent(), 'Faller');
      lookups[1].resolve(null);
      await settled('app_lookup', 2);
      assert.equal(await detail.getByTestId('detail-name').textContent(), 'Faller');

      // A `javascript:` address never reaches the link opener.
      await detail.getByRole('button', { name: 'App Store' }).click();
      await flush();
      assert.deepEqual(opened, []);
      assert.deepEqual(
        backend.callsOf('market_movers').map((a) => a.country),
        ['us', 'gb', 'de'],
      );
    });
  });

  // A failed load shows its failure where "Loading…" stood, with Try again;
  // the key is also asked again on the next visit.
  for (const [what, cmd, show, ready] of [
    ['chart', 'app_chart', async () => {}, (page) => page.getByTestId('app-row').filter({ hasText: 'Back Again' })],
    [
      'movers list',
      'market_movers',
      (page) => page.getByRole('button', { name: 'Movers' }).click(),
      (page) => page.getByTestId('movers-empty'),
    ],
  ]) {
    test(`a failed ${what} offers Try again and is asked again on the next visit`, async () => {
      const backend = marketBackend().on('market_movers', []).fail(cmd, 'Chart fetch failed');
      await withPage({ backend }, async ({ page }) => {
        await openMarket(page);
        await show(page);
        const failure = page.getByTestId('load-failure');
        await failure.filter({ hasText: 'Chart fetch failed' }).waitFor();
        assert.equal(await page.getByText('Loading…').count(), 0);

        const asked = backend.callsOf(cmd).length;
        await failure.getByRole('button', { name: 'Try again' }).click();
        await backend.waitFor(cmd, asked + 1);
        await failure.filter({ hasText: 'Chart fetch failed' }).waitFor();

        backend.on(cmd, cmd === 'app_chart' ? [app(1, 'Back Again')] : []);
        await page.getByRole('button', { name: 'Top Paid' }).click();
        await page.getByRole('button', { name: 'Top Free' }).click();
        await ready(page).waitFor();
        assert.equal(await failure.count(), 0);
        assert.equal(await page.getByTestId('market-error').count(), 0);
      });
    });
  }

  test('a row low in a long chart opened with Enter brings its card into view, and focus with it', async () => {
    const backend = marketBackend().on(
      'app_chart',
      Array.from({ length: 40 }, (_, i) => app(100 + i, `App ${i + 1}`)),
    );
    await withPage({ backend }, async ({ page }) => {
      await openMarket(page);
      const row = page.getByTestId('app-row').nth(35);
      await row.focus();
      await page.keyboard.press('Enter');
      const detail = page.getByTestId('detail');
      const name = detail.getByTestId('detail-name').filter({ hasText: 'App 36' });
      await name.waitFor();
      const inView = await detail.evaluate((el) => {
        const r = el.getBoundingClientRect();
        return r.top >= 0 && r.top < window.innerHeight;
      });
      assert.equal(inView, true, 'the card is brought into view');
      await page.waitForFunction((el) => document.activeElement === el, await name.elementHandle());
      // Tab goes on from the card, not from the row far below it.
      await page.keyboard.press('Tab');
      assert.equal(await detail.evaluate((el) => el.contains(document.activeElement)), true);
    });
  });
  // However the field is emptied, a failed search's message goes with the text.
  for (const [how, empty] of [
    ['with the clear button', (page) => page.getByRole('button', { name: 'Clear search' }).click()],
    ['by hand', (page, input) => input.fill('')],
    [
      'by deleting each letter',
      async (page, input) => {
        await input.focus();
        for (let i = 0; i < 'calm'.length; i++) await page.keyboard.press('Backspace');
      },
    ],
  ]) {
    test(`a search error clears when the field is emptied ${how}`, async () => {
      const backend = marketBackend().fail('app_search', 'App Store search failed: offline');
      await withPage({ backend }, async ({ page }) => {
        await openMarket(page);
        const input = page.getByPlaceholder('Search any app on the App Store…');
        await input.fill('calm');
        await input.press('Enter');
        const error = page.getByTestId('market-error');
        await error.filter({ hasText: 'App Store search failed: offline' }).waitFor();
        await empty(page, input);
        await error.waitFor({ state: 'detached' });
        assert.equal(await input.inputValue(), '');
        await page.getByTestId('market-controls').waitFor();
      });
    });
  }

  // Every icon here comes from an address the test browser cannot reach.
  test('an icon that cannot load leaves a plain square of its size in rows, movers and the card', async () => {
    const backend = marketBackend().on('market_movers', [{ ...NEWCOMER, icon: 'https://img.test/7.png' }]);
    await withPage({ backend }, async ({ page }) => {
      await openMarket(page);
      // Each place: how to show it from the one before, its box and the icon's size.
      const PLACES = [
        ['a chart row', async () => {}, page.getByTestId('app-row').first(), 48],
        ['the detail card', () => page.getByTestId('app-row').first().click(), page.getByTestId('detail'), 56],
        ['a mover row', () => page.getByRole('button', { name: 'Movers' }).click(), page.getByTestId('mover'), 36],
      ];
      for (const [place, show, box, size] of PLACES) {
        await show();
        const square = box.getByTestId('icon-placeholder');
        await square.waitFor();
        const { width, height } = await square.boundingBox();
        assert.deepEqual([place, width, height], [place, size, size]);
        assert.equal(await box.locator('img').count(), 0, `${place} shows no broken image`);
      }
    });
  });
});
