// The Ship tab's App Store copy and keyword research against tallox-headless,
// signed in with a stored session: the AI function and the web search
// answered by the fake cloud, the competitors by the fake App Store.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { screenshot } from '../lib/browser.mjs';
import { cloudPublishableKey, fakeFixtures, startFake, startStack, storeSession, waitUntil } from '../lib/stack.mjs';

const USER = { id: 'user-1', email: 'ada@example.com', user_metadata: {} };
const TOKENS = { access_token: 'access-1', refresh_token: 'refresh-1' };
const COPY = {
  title: 'Tide Notes',
  subtitle: 'Tides at a glance',
  description: 'Plan the shore walk around the tide.',
  promotional: 'Now with moon phases',
  keywords: 'tide,shore,moon',
};
const answer = (value) => ({ json: { text: typeof value === 'string' ? value : JSON.stringify(value) } });

describe('Ship copy against the backend', () => {
  let cloud = null;
  let store = null;
  let stack = null;
  let asoFile = null;
  before(async () => {
    const apikey = await cloudPublishableKey();
    store = await startFake('fake_appstore', { fixtures: fakeFixtures('appstore'), apikey });
    cloud = await startFake('fake_cloud', {
      apikey,
      users: { [USER.id]: { email: USER.email, user_metadata: {} } },
      sessions: [{ user: USER.id, ...TOKENS }],
      scripts: {
        // Copy, keywords, an answer that is no copy at all, then the
        // service's own JSON error.
        'ai:aso': [
          answer(COPY),
          answer({ keywords: [' Tide Chart ', 'MOON', '', 7], field: 'tide chart,moon' }),
          answer('Here is some lovely copy for you.'),
          { status: 500, json: { message: 'The AI service is busy' } },
        ],
        search: [{ json: { results: [{ title: 'Tide tables', description: 'Free charts for every coast' }] } }],
      },
    });
    stack = await startStack({
      env: { TALLOX_TEST_CLOUD: cloud.origin, TALLOX_TEST_APPSTORE_WEB: store.origin },
      prepare: async ({ call, home }) => {
        await storeSession(home, { ...TOKENS, user: USER });
        const project = await call('create_project', { name: 'Tide Notes' });
        asoFile = join(home, 'data/com.norvadyn.tallox/projects', project.id, 'aso.json');
      },
    });
  });
  after(async () => {
    await stack?.close();
    await cloud?.stop();
    await store?.stop();
  });

  const aiRequests = async () => (await cloud.requests()).filter((r) => r.route === 'ai:aso');
  const stored = async () => JSON.parse(await readFile(asoFile, 'utf8'));

  async function openShip() {
    const { page } = stack;
    await page.getByTestId('sidebar').getByRole('button', { name: 'Tide Notes' }).click();
    await page.getByRole('tab', { name: 'Ship' }).click();
    return page.getByTestId('aso-copy');
  }

  test('"Generate copy" fills the fields from the AI answer and stores it, grounded in App Store competitors', async () => {
    const copy = await openShip();
    await copy.getByPlaceholder('App concept (optional) — sharpens the AI output').fill('tide planner');
    await copy.getByRole('button', { name: 'Generate copy' }).click();
    await copy.getByRole('button', { name: 'Rewrite' }).waitFor();

    assert.equal(await copy.getByLabel('Title', { exact: true }).inputValue(), COPY.title);
    assert.equal(await copy.getByLabel('Subtitle').inputValue(), COPY.subtitle);
    assert.equal(await copy.getByLabel('Description').inputValue(), COPY.description);
    assert.deepEqual(await copy.getByTestId('counter').allTextContents(), [
      '10/30',
      '17/30',
      '20/170',
      '15/100',
      '36/4000',
    ]);
    assert.deepEqual(await stored(), COPY);

    const [request] = await aiRequests();
    assert.equal(request.auth, 'ok');
    const { kind, prompt } = JSON.parse(request.body);
    assert.equal(kind, 'aso');
    for (const part of ['Tide Notes', 'tide planner', 'Pebble Notes', 'Notes that stay out of the way.'])
      assert.ok(prompt.includes(part), part);
    assert.ok((await store.requests()).some((r) => r.path === '/search' && /term=tide(\+|%20)planner/.test(r.query)));
    await copy.getByLabel('Description').scrollIntoViewIfNeeded();
    await screenshot(stack.page, 'stack-ship');
  });

  test('an edit is stored and is there when the page opens again', async () => {
    const copy = stack.page.getByTestId('aso-copy');
    await copy.getByLabel('Subtitle').fill('Tides — at a glance ✓');
    await waitUntil(async () => (await stored()).subtitle === 'Tides — at a glance ✓', {
      what: 'the edit in aso.json',
    });
    assert.deepEqual(await stored(), { ...COPY, subtitle: 'Tides — at a glance ✓' });

    await stack.reopen();
    const again = await openShip();
    await again.getByLabel('Subtitle').waitFor();
    assert.equal(await again.getByLabel('Subtitle').inputValue(), 'Tides — at a glance ✓');
  });

  test('keyword research shows the phrases and the field from the web and the App Store', async () => {
    const keywords = stack.page.getByTestId('keywords');
    await keywords.getByPlaceholder('Seed terms (optional) — e.g. habit tracker, streaks').fill('tide chart');
    await keywords.getByRole('button', { name: 'Research keywords' }).click();
    await keywords.getByRole('button', { name: 'Refresh' }).waitFor();
    assert.deepEqual(await keywords.getByTestId('keyword').allTextContents(), ['tide chart', 'moon']);
    assert.equal(await keywords.getByTestId('counter').textContent(), '15/100');
    await keywords.scrollIntoViewIfNeeded();
    await screenshot(stack.page, 'stack-ship-keywords');

    const search = (await cloud.requests()).filter((r) => r.route === 'search');
    assert.equal(search.length, 1);
    assert.equal(search[0].auth, 'ok');
    const { prompt } = JSON.parse((await aiRequests())[1].body);
    for (const part of ['tide chart', 'Tide tables — Free charts for every coast', 'Pebble Notes'])
      assert.ok(prompt.includes(part), part);
  });

  test('an answer with no copy in it says so and leaves the stored copy alone', async () => {
    const before = await readFile(asoFile, 'utf8');
    const { page } = stack;
    await page.getByTestId('aso-copy').getByRole('button', { name: 'Rewrite' }).click();
    await page
      .getByRole('alert')
      .filter({ hasText: 'The AI service sent back no usable App Store copy — try again.' })
      .waitFor();
    assert.equal((await aiRequests()).length, 3);
    assert.equal(await readFile(asoFile, 'utf8'), before);
    assert.equal(await page.getByTestId('aso-copy').getByLabel('Subtitle').inputValue(), 'Tides — at a glance ✓');
  });

  test("the service's JSON error is shown in its words, and the status region stops saying it generates", async () => {
    const { page } = stack;
    const region = page.getByTestId('status-region');
    await page.getByTestId('aso-copy').getByRole('button', { name: 'Rewrite' }).click();
    await page.getByRole('alert').filter({ hasText: 'Generation failed (500): The AI service is busy' }).waitFor();
    assert.equal(
      (await page.getByTestId('toast').locator('p').textContent()).trim(),
      'Generation failed (500): The AI service is busy',
    );
    assert.equal((await aiRequests()).length, 4);
    assert.notEqual(await region.textContent(), 'Generating…');
  });
});
