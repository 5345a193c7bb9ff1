// The AI's work on images against tallox-headless, signed in with a stored
// session and the AI function answered by the fake cloud: captions for the
// studio's captures, and a generated icon on the Config tab.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot } from '../lib/browser.mjs';
import { pngSize, solidPng } from '../lib/png.mjs';
import { cloudPublishableKey, startFake, startStack, storeSession, waitUntil } from '../lib/stack.mjs';

const USER = { id: 'user-1', email: 'ada@example.com', user_metadata: {} };
const TOKENS = { access_token: 'access-1', refresh_token: 'refresh-1' };
const text = (value) => ({ json: { text: value } });
// Wider than tall: the stored icon is squared, the page shows it as generated.
const GENERATED = solidPng(1200, 1000, [30, 160, 90]).toString('base64');

describe('AI captions and icons against the backend', () => {
  let cloud = null;
  let stack = null;
  let project = null;
  before(async () => {
    cloud = await startFake('fake_cloud', {
      apikey: await cloudPublishableKey(),
      users: { [USER.id]: { email: USER.email, user_metadata: {} } },
      sessions: [{ user: USER.id, ...TOKENS }],
      scripts: {
        // "Caption all" over two captures, then one capture on its own whose
        // answer holds nothing.
        'ai:vision': [text('"Tides at a glance"'), text('  Plan the walk  '), text('  ')],
        'ai:icon': [{ json: { image: GENERATED } }, { json: { image: '' } }],
      },
    });
    stack = await startStack({
      env: { TALLOX_TEST_CLOUD: cloud.origin },
      prepare: async ({ call, home }) => {
        await storeSession(home, { ...TOKENS, user: USER });
        project = await call('create_project', { name: 'Tide Notes' });
        for (let i = 0; i < 2; i++) await call('capture_screenshot', { projectId: project.id });
      },
    });
  });
  after(async () => {
    await stack?.close();
    await cloud?.stop();
  });

  const asked = async (kind) => (await cloud.requests()).filter((r) => r.route === `ai:${kind}`);
  const captions = async () => (await stack.call('list_shots', { projectId: project.id })).map((s) => s.caption);

  test('"AI captions" writes a caption under every capture and stores them', async () => {
    const { page } = stack;
    await page.getByTestId('sidebar').getByRole('button', { name: 'Tide Notes' }).click();
    await page.getByRole('tab', { name: 'Ship' }).click();
    await page.getByRole('button', { name: 'Open studio' }).click();
    const studio = page.getByTestId('studio');
    const boxes = studio.getByTestId('shot').getByRole('textbox');
    await boxes.nth(1).waitFor();

    await studio.getByRole('button', { name: 'AI captions' }).click();
    await page.waitForFunction(() =>
      [...document.querySelectorAll('[data-testid="shot"] textarea')].every((e) => e.value !== ''),
    );
    assert.deepEqual(await boxes.evaluateAll((els) => els.map((e) => e.value)), ['Tides at a glance', 'Plan the walk']);
    assert.deepEqual(await captions(), ['Tides at a glance', 'Plan the walk']);
    await screenshot(page, 'stack-studio-captions');

    const requests = await asked('vision');
    assert.equal(requests.length, 2);
    for (const request of requests) {
      assert.equal(request.auth, 'ok');
      const body = JSON.parse(request.body);
      assert.equal(body.mimeType, 'image/png');
      assert.ok(pngSize(Buffer.from(body.image, 'base64')), 'a PNG is sent');
      assert.ok(body.prompt.includes('Tide Notes'));
    }
  });

  test('one capture whose answer holds no caption says so and keeps its caption', async () => {
    const { page } = stack;
    const studio = page.getByTestId('studio');
    const first = studio.getByTestId('shot').first();
    await first.getByRole('button', { name: 'AI caption' }).click();
    await studio.getByTestId('studio-note').filter({ hasText: 'No caption was returned — try again.' }).waitFor();
    assert.equal(await first.getByRole('textbox').inputValue(), 'Tides at a glance');
    assert.deepEqual(await captions(), ['Tides at a glance', 'Plan the walk']);
    await studio.getByRole('button', { name: 'Close' }).click();
    await studio.waitFor({ state: 'hidden' });
  });

  test('"Generate with AI" on the Config tab shows the icon and stores it square at 1024', async () => {
    const { page } = stack;
    await page.getByTestId('sidebar').getByRole('button', { name: 'Tide Notes' }).click();
    await page.getByRole('tab', { name: 'Config' }).click();
    const config = page.getByTestId('config');
    await config.getByPlaceholder('Describe the icon you want…').fill('a green wave');
    await config.getByRole('button', { name: 'Generate with AI' }).click();
    await config.getByRole('button', { name: 'Regenerate' }).waitFor();
    assert.equal(
      await config.getByTestId('icon').locator('img').getAttribute('src'),
      `data:image/png;base64,${GENERATED}`,
    );
    const stored = Buffer.from(await stack.call('get_app_icon', { projectId: project.id }), 'base64');
    assert.deepEqual(pngSize(stored), { width: 1024, height: 1024 });
    await screenshot(page, 'stack-config-ai-icon');

    const [request] = await asked('icon');
    assert.equal(request.auth, 'ok');
    const { prompt } = JSON.parse(request.body);
    for (const part of ['Tide Notes', 'a green wave']) assert.ok(prompt.includes(part), part);

    // An answer without an image leaves the stored icon as it was.
    await config.getByRole('button', { name: 'Regenerate' }).click();
    await page.getByRole('alert').filter({ hasText: 'No image was returned — try again.' }).waitFor();
    await waitUntil(async () => (await asked('icon')).length === 2, { what: 'the second request' });
    assert.deepEqual(Buffer.from(await stack.call('get_app_icon', { projectId: project.id }), 'base64'), stored);
    assert.equal(await config.getByTestId('icon').locator('img').count(), 1);
  });
});
