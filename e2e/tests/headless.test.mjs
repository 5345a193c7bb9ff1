// The built page against the loopback shell: fonts, the command round trip
// and events in emit order.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { headlessBinary, headlessTestBinary, startHeadless } from '../lib/headless.mjs';
import { launchBrowser, screenshot } from '../lib/browser.mjs';

// How long the event stream may take to connect.
const WARM_UP_MS = 30_000;

async function openPage(binary) {
  const shell = await startHeadless(binary);
  const browser = await launchBrowser();
  const page = await browser.context.newPage();
  // Console errors include every content-security-policy violation.
  const errors = [];
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(shell.url);
  await page.getByTestId('main').waitFor();
  return {
    shell,
    page,
    errors,
    async close() {
      await browser.close();
      await shell.stop();
    },
  };
}

// Opens a page on `binary` for the enclosing suite; the suite reads it from
// the returned holder once its tests run.
function pageForSuite(binary) {
  const holder = {};
  before(async () => {
    Object.assign(holder, await openPage(binary));
  });
  after(async () => {
    await holder.close?.();
  });
  return holder;
}

function invokeInPage(page, cmd, args = {}) {
  return page.evaluate(
    ([cmd, args]) =>
      window.__TALLOX__.invoke(cmd, args).then(
        (value) => ({ ok: true, value }),
        (error) => ({ ok: false, error }),
      ),
    [cmd, args],
  );
}

describe('the page served by tallox-headless', () => {
  const session = pageForSuite(headlessBinary());

  test('loads with its fonts and takes the secret out of the address bar', async () => {
    const { page, shell, errors } = session;
    assert.equal(page.url(), `${shell.origin}/`);

    const faces = await page.evaluate(async () => {
      await document.fonts.load('16px Geist');
      await document.fonts.ready;
      return [...document.fonts]
        .filter((face) => face.family.replace(/["']/g, '') === 'Geist')
        .map((face) => face.status);
    });
    assert.deepEqual(faces, ['loaded']);
    const family = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
    assert.match(family, /^"?Geist"?,/);
    assert.deepEqual(errors, []);
    await screenshot(page, 'frame');
  });

  test('first start: onboarding over the frame, which lists the projects from the backend', async () => {
    const { page } = session;
    await page.getByTestId('onboarding').waitFor();
    const answer = await invokeInPage(page, 'list_projects');
    assert.deepEqual(answer, { ok: true, value: [] });
    await page.getByRole('button', { name: 'Get started' }).click();
    await page.getByTestId('onboarding').waitFor({ state: 'detached' });
    await page.getByText('No apps yet — describe an idea on Home.').waitFor();
  });

  test('an unknown command rejects with the bare message', async () => {
    const answer = await invokeInPage(session.page, 'nope');
    assert.deepEqual(answer, { ok: false, error: 'unknown command `nope`' });
  });

  test('the secret lives only in memory: a reload loses the connection', async () => {
    const { page } = session;
    const stored = await page.evaluate(
      () => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }),
    );
    assert.ok(!stored.includes(session.shell.key));
    await page.reload();
    await page.getByTestId('main').waitFor();
    const answer = await invokeInPage(page, 'list_projects');
    assert.equal(answer.ok, false);
    assert.match(answer.error, /^Not connected to Tallox/);
  });
});

describe('events from tallox-headless-test', () => {
  const session = pageForSuite(headlessTestBinary());

  test('three progress events reach the page listener in emit order', async () => {
    const { page } = session;
    await page.evaluate(() => {
      window.__seen = [];
      window.__TALLOX__.listen('tallox-progress', (payload) => window.__seen.push(payload));
    });
    const emit = (value) =>
      invokeInPage(page, '__test_emit', {
        event: 'tallox-progress',
        payload: { projectId: 'e2e', kind: 'log', value },
      });

    // The event stream opens asynchronously and only carries events emitted
    // after it connected: send markers until one comes through.
    const end = Date.now() + WARM_UP_MS;
    for (;;) {
      assert.deepEqual(await emit('warm-up'), { ok: true, value: null });
      const through = await page
        .waitForFunction(() => window.__seen.length > 0, null, { timeout: 250 })
        .then(
          () => true,
          () => false,
        );
      if (through) break;
      if (Date.now() > end) assert.fail(`no warm-up event reached the page's listener within ${WARM_UP_MS / 1000} s`);
    }

    for (const value of ['one', 'two', 'three']) {
      assert.deepEqual(await emit(value), { ok: true, value: null });
    }
    await page.waitForFunction(() => window.__seen.filter((p) => p.value !== 'warm-up').length >= 3);
    const seen = await page.evaluate(() => window.__seen.filter((p) => p.value !== 'warm-up'));
    assert.deepEqual(seen, [
      { projectId: 'e2e', kind: 'log', value: 'one' },
      { projectId: 'e2e', kind: 'log', value: 'two' },
      { projectId: 'e2e', kind: 'log', value: 'three' },
    ]);
  });
});
