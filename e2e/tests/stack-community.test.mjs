// The forum, feedback and the administration view against tallox-headless
// and the fake cloud, signed in with stored sessions: first as a user, then
// as an administrator.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot } from '../lib/browser.mjs';
import { PNG_1PX } from '../lib/fake_page.mjs';
import { cloudPublishableKey, startFake, startStack, storeSession, waitUntil } from '../lib/stack.mjs';

const ADA = { id: 'user-1', email: 'ada@example.com', user_metadata: {} };
const ROOT = { id: 'user-0', email: 'root@example.com', user_metadata: {} };
const SESSIONS = {
  [ADA.id]: { access_token: 'access-ada', refresh_token: 'refresh-ada' },
  [ROOT.id]: { access_token: 'access-root', refresh_token: 'refresh-root' },
};
const BOBS = {
  id: 'post-bob',
  user_id: 'user-2',
  author: 'bob',
  kind: 'feature',
  title: 'Dark icons',
  body: 'Please add them',
  status: 'open',
  votes: 0,
  created_at: '2026-12-14T09:00:00.000000+00:00',
};

describe('community against the backend', () => {
  let cloud = null;
  let stack = null;
  before(async () => {
    const users = Object.fromEntries([ADA, ROOT].map(({ id, email }) => [id, { email, user_metadata: {} }]));
    users['user-2'] = { email: 'bob@example.com', user_metadata: {} };
    cloud = await startFake('fake_cloud', {
      apikey: await cloudPublishableKey(),
      users,
      admins: [ROOT.id],
      sessions: Object.entries(SESSIONS).map(([user, tokens]) => ({ user, ...tokens })),
      tables: { feedback_posts: [BOBS] },
    });
    stack = await startStack({
      env: { TALLOX_TEST_CLOUD: cloud.origin },
      prepare: ({ home }) => storeSession(home, { ...SESSIONS[ADA.id], user: ADA }),
    });
  });
  after(async () => {
    await stack?.close();
    await cloud?.stop();
  });

  const state = async () => (await fetch(`${cloud.origin}/__state`)).json();
  const routes = async (pattern) => (await cloud.requests()).filter((r) => pattern.test(r.route));

  test('a post, a reply, a vote and a delete, each kept by the cloud', async () => {
    const { page } = stack;
    await page.getByTestId('sidebar').getByRole('button', { name: 'Forum' }).click();
    const rows = page.getByTestId('post-row');
    await rows.filter({ hasText: 'Dark icons' }).waitFor();

    await rows.filter({ hasText: 'Dark icons' }).getByTestId('vote').click();
    await rows
      .filter({ hasText: 'Dark icons' })
      .getByTestId('vote')
      .and(page.locator('[aria-pressed="true"]'))
      .filter({ hasText: '1' })
      .waitFor();
    assert.deepEqual(
      (await state()).tables.feedback_votes.map((v) => [v.post_id, v.user_id]),
      [[BOBS.id, ADA.id]],
    );

    await page.getByRole('button', { name: 'New post' }).click();
    const dialog = page.getByTestId('new-post');
    await dialog.getByRole('button', { name: 'Bug' }).click();
    await dialog.getByPlaceholder('A short, clear title').fill('Build stalls at 90%');
    await dialog.getByPlaceholder('Add details (optional)').fill('Every time on "Archive".');
    await dialog.getByRole('button', { name: 'Post', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    await rows.filter({ hasText: 'Build stalls at 90%' }).waitFor();
    const mine = (await state()).tables.feedback_posts.find((p) => p.title === 'Build stalls at 90%');
    assert.deepEqual(
      [mine.user_id, mine.author, mine.kind, mine.body],
      [ADA.id, 'ada', 'bug', 'Every time on "Archive".'],
    );
    await screenshot(page, 'stack-forum');

    // A reply under bob's post; his post offers ada no Delete.
    await rows
      .filter({ hasText: 'Dark icons' })
      .getByRole('button', { name: /Dark icons/ })
      .click();
    const shown = page.getByTestId('post');
    await shown.getByText('No comments yet.').waitFor();
    await shown.getByPlaceholder('Write a reply… (⌘↵)').fill('Same here');
    await shown.getByPlaceholder('Write a reply… (⌘↵)').press('Control+Enter');
    await shown.getByTestId('comment').filter({ hasText: 'Same here' }).waitFor();
    assert.deepEqual(
      (await state()).tables.feedback_comments.map((c) => [c.post_id, c.user_id, c.body]),
      [[BOBS.id, ADA.id, 'Same here']],
    );
    assert.equal(await shown.getByRole('button', { name: 'Delete' }).count(), 1, "only her own comment's");
    await page.keyboard.press('Escape');
    await shown.waitFor({ state: 'detached' });

    // Her own post goes after the confirmation.
    await rows
      .filter({ hasText: 'Build stalls at 90%' })
      .getByRole('button', { name: /Build stalls/ })
      .click();
    page.once('dialog', (d) => d.accept());
    await shown.getByRole('button', { name: 'Delete' }).first().click();
    await shown.waitFor({ state: 'detached' });
    assert.equal(await rows.filter({ hasText: 'Build stalls at 90%' }).count(), 0);
    assert.deepEqual(
      (await state()).tables.feedback_posts.map((p) => p.id),
      [BOBS.id],
    );

    const writes = await routes(/^(insert|delete|rpc):/);
    assert.ok(writes.length >= 4);
    writes.forEach((r) => assert.deepEqual([r.route, r.apikey, r.auth, r.user], [r.route, 'ok', 'ok', ADA.id]));
  });

  test('feedback with an image, then read by an administrator with its signed link', async () => {
    const { page } = stack;
    await page.getByTestId('sidebar').getByRole('button', { name: 'Home' }).click();
    await page.getByRole('button', { name: 'Feedback' }).click();
    const dialog = page.getByTestId('feedback');
    await dialog.getByRole('button', { name: 'bug' }).click();
    await dialog.getByPlaceholder('What broke? Steps to reproduce help a lot.').fill('The icon is blurry');
    await dialog
      .getByTestId('feedback-files')
      .setInputFiles([{ name: 'blurry icon.png', mimeType: 'image/png', buffer: PNG_1PX }]);
    await dialog.getByTestId('attachment').waitFor();
    await dialog.getByRole('button', { name: 'Send' }).click();
    await dialog.getByText('Thank you — we read every one. 🙏').waitFor();
    await dialog.getByRole('button', { name: 'Close' }).last().click();

    const { tables, objects } = await state();
    const [row] = tables.feedback;
    assert.deepEqual(
      [row.user_id, row.message, row.category, row.source],
      [ADA.id, 'The icon is blurry', 'bug', 'app'],
    );
    assert.equal(row.attachments.length, 1);
    assert.equal(objects[`feedback-attachments/${row.attachments[0].path}`], PNG_1PX.length);
    // She is no administrator: the view is not offered.
    assert.equal(await page.getByTestId('sidebar').getByRole('button', { name: 'Admin' }).count(), 0);

    await storeSession(stack.home, { ...SESSIONS[ROOT.id], user: ROOT });
    await stack.reopen();
    await page.getByTestId('sidebar').getByRole('button', { name: 'Admin' }).click();
    const card = page.getByTestId('feedback-row').filter({ hasText: 'The icon is blurry' });
    await card.waitFor();
    assert.match(await card.innerText(), /^bug\s+app\s+/);
    await page
      .getByTestId('by-category')
      .filter({ hasText: /^Feedback by category\s*bug\s*1$/ })
      .waitFor();
    await screenshot(page, 'stack-admin');

    // The page shows the file through the same signed link it opens.
    await card.getByRole('button', { name: 'blurry icon.png' }).click();
    await waitUntil(async () => (await stack.opened()).length > 0, { what: 'the link opened' });
    const [[link]] = await stack.opened();
    assert.ok(link.startsWith(`${cloud.origin}/storage/v1/object/sign/feedback-attachments/`), link);
    assert.equal(await card.locator('img[alt="blurry icon.png"]').getAttribute('src'), link);
    const download = await fetch(link);
    assert.equal(download.status, 200);
    assert.deepEqual(Buffer.from(await download.arrayBuffer()), PNG_1PX);

    const signs = await routes(/^object:sign$/);
    assert.ok(signs.length >= 1);
    signs.forEach((r) => assert.deepEqual([r.auth, r.user], ['ok', ROOT.id]));
  });
});
