// The Forum on the built page with a scripted backend.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBackend, withPage } from '../lib/fake_page.mjs';
import { screenshot } from '../lib/browser.mjs';

const ADA = { id: 'u1', email: 'ada@example.com', user_metadata: { avatar_url: '', picture: '' } };
const ago = (seconds) => new Date(Date.now() - seconds * 1000).toISOString().replace('Z', '123+00:00');

const POSTS = [
  {
    id: 'p1',
    user_id: 'u1',
    author: 'ada',
    kind: 'feature',
    title: 'Dark icons',
    body: 'Please\nadd them',
    status: 'in_progress',
    votes: 2,
    created_at: ago(125),
  },
  {
    id: 'p2',
    user_id: 'u2',
    author: 'bob',
    kind: 'bug',
    title: '<b>Crash</b> on launch',
    body: '<script>window.hacked=1</script>',
    status: 'open',
    votes: 2,
    created_at: ago(7200),
  },
  {
    id: 'p3',
    user_id: 'u2',
    author: 'bob',
    kind: 'question',
    title: 'Widgets?',
    body: '',
    status: 'done',
    votes: 0,
    created_at: ago(-600),
  },
];

function forum(user) {
  return new FakeBackend()
    .on('current_user', user)
    .on('check_admin', false)
    .on('sync', { restored: 0, pushed: 0 })
    .on('forum_list', { posts: POSTS, votedIds: user ? ['p1'] : [] })
    .on('forum_comments', [{ id: 'c1', user_id: 'u2', author: 'bob', body: 'Same <i>here</i>', created_at: ago(30) }]);
}

async function openForum(page) {
  await page.getByTestId('sidebar').getByRole('button', { name: 'Forum' }).click();
  await page.getByTestId('post-row').first().waitFor();
}

const titles = (page) => page.getByTestId('post-row').locator('span.truncate').allTextContents();

describe('Forum', () => {
  test('signed in: order, filter, vote, post, reply and delete', async () => {
    const backend = forum(ADA)
      .on('forum_vote', { voted: true, votes: 3 })
      .on('forum_create', {
        id: 'p9',
        user_id: 'u1',
        author: 'ada',
        kind: 'bug',
        title: 'New one',
        body: '',
        status: 'open',
        votes: 0,
        created_at: ago(1),
      })
      .on('forum_comment', { id: 'c2', user_id: 'u1', author: 'ada', body: 'Thanks!', created_at: ago(0) })
      .on('forum_delete', null);
    await withPage({ backend }, async ({ page }) => {
      await openForum(page);
      // Top: equal votes newest first; the body's markup is text.
      assert.deepEqual(await titles(page), ['Dark icons', '<b>Crash</b> on launch', 'Widgets?']);
      const rows = page.getByTestId('post-row');
      assert.match(await rows.nth(0).textContent(), /In progress.*ada · 2m/s);
      assert.match(await rows.nth(1).textContent(), /<script>window\.hacked=1<\/script>.*bob · 2h/s);
      assert.equal(await rows.nth(1).getByTestId('status-badge').count(), 0);
      assert.match(await rows.nth(2).textContent(), /bob · now/);
      assert.equal(await page.evaluate(() => window.hacked), undefined);
      await screenshot(page, 'forum');

      await page.getByRole('button', { name: 'New', exact: true }).click();
      assert.deepEqual(await titles(page), ['Widgets?', 'Dark icons', '<b>Crash</b> on launch']);
      await page.getByRole('button', { name: 'Bug', exact: true }).click();
      assert.deepEqual(await titles(page), ['<b>Crash</b> on launch']);
      await page.getByRole('button', { name: 'All', exact: true }).click();
      await page.getByRole('button', { name: 'Top', exact: true }).click();

      // The vote on "Dark icons" is on; the answer sets the count.
      const vote = rows.nth(0).getByTestId('vote');
      assert.equal(await vote.getAttribute('aria-pressed'), 'true');
      await rows.nth(1).getByTestId('vote').click();
      await rows.filter({ hasText: 'Crash' }).getByTestId('vote').filter({ hasText: '3' }).waitFor();
      assert.deepEqual(backend.callsOf('forum_vote'), [{ postId: 'p2' }]);

      // A new post: Post waits for a title, sends it trimmed, and lands in order.
      await page.getByRole('button', { name: 'New post' }).click();
      const dialog = page.getByTestId('new-post');
      await dialog.getByRole('button', { name: 'Bug' }).click();
      const post = dialog.getByRole('button', { name: 'Post', exact: true });
      await dialog.getByPlaceholder('A short, clear title').fill('   ');
      assert.equal(await post.isDisabled(), true);
      await dialog.getByPlaceholder('A short, clear title').fill('  New one ');
      await dialog.getByPlaceholder('Add details (optional)').fill('  ');
      await post.click();
      await dialog.waitFor({ state: 'detached' });
      assert.deepEqual(backend.callsOf('forum_create'), [{ kind: 'bug', title: 'New one', body: '' }]);
      assert.deepEqual(
        await titles(page),
        ['Crash', 'Dark icons', 'Widgets?', 'New one'].map((t) => (t === 'Crash' ? '<b>Crash</b> on launch' : t)),
      );

      // The post dialog: body with its line breaks, comments as text, a reply with ⌘↵.
      await rows
        .filter({ hasText: 'Dark icons' })
        .getByRole('button', { name: /Dark icons/ })
        .click();
      const shown = page.getByTestId('post');
      assert.equal(await shown.getByTestId('post-body').innerText(), 'Please\nadd them');
      await shown.getByTestId('comment').filter({ hasText: 'Same <i>here</i>' }).waitFor();
      assert.match(await shown.textContent(), /ada · 2m · 2 votes/);
      await shown.getByPlaceholder('Write a reply… (⌘↵)').fill(' Thanks! ');
      await shown.getByPlaceholder('Write a reply… (⌘↵)').press('Control+Enter');
      await shown.getByTestId('comment').filter({ hasText: 'Thanks!' }).waitFor();
      assert.deepEqual(backend.callsOf('forum_comment'), [{ postId: 'p1', body: 'Thanks!' }]);
      assert.equal(await shown.getByPlaceholder('Write a reply… (⌘↵)').inputValue(), '');
      // Only her own comment offers Delete; bob's does not.
      assert.equal(
        await shown.getByTestId('comment').filter({ hasText: 'bob' }).getByRole('button', { name: 'Delete' }).count(),
        0,
      );

      // Cancelling the confirmation deletes nothing; accepting removes the post.
      page.once('dialog', (d) => d.dismiss());
      await shown.getByRole('button', { name: 'Delete' }).first().click();
      assert.equal(backend.callsOf('forum_delete').length, 0);
      page.once('dialog', (d) => d.accept());
      await shown.getByRole('button', { name: 'Delete' }).first().click();
      await shown.waitFor({ state: 'detached' });
      assert.deepEqual(backend.callsOf('forum_delete'), [{ id: 'p1' }]);
      assert.equal(await rows.filter({ hasText: 'Dark icons' }).count(), 0);
      // bob's post offers no Delete to ada.
      await rows
        .filter({ hasText: 'Widgets?' })
        .getByRole('button', { name: /Widgets/ })
        .click();
      await shown.getByText('No comments yet.').or(shown.getByTestId('comment')).first().waitFor();
      assert.equal(await shown.getByRole('button', { name: 'Delete' }).count(), 0);
      await page.keyboard.press('Escape');
      await shown.waitFor({ state: 'detached' });
    });
  });

  test('signed out: readable, no voting, posting or replying', async () => {
    const backend = forum(null);
    await withPage({ backend }, async ({ page }) => {
      await openForum(page);
      const votes = page.getByTestId('vote');
      assert.deepEqual(await votes.evaluateAll((els) => els.map((e) => e.disabled)), [true, true, true]);
      assert.equal(await page.getByRole('button', { name: 'New post' }).count(), 0);
      await page
        .getByTestId('post-row')
        .first()
        .getByRole('button', { name: /Dark icons/ })
        .click();
      await page.getByTestId('post').getByTestId('comment').waitFor();
      assert.equal(await page.getByPlaceholder('Write a reply… (⌘↵)').count(), 0);
      assert.equal(await page.getByTestId('post').getByRole('button', { name: 'Delete' }).count(), 0);
    });
  });

  test('an administrator may delete every post and comment', async () => {
    const backend = forum(ADA).on('check_admin', true);
    await withPage({ backend }, async ({ page }) => {
      await page.getByTestId('sidebar').getByRole('button', { name: 'Admin' }).waitFor();
      await openForum(page);
      await page.getByTestId('post-row').filter({ hasText: 'Crash' }).getByRole('button', { name: /Crash/ }).click();
      const shown = page.getByTestId('post');
      await shown.getByTestId('comment').waitFor();
      assert.equal(await shown.getByRole('button', { name: 'Delete' }).count(), 2);
    });
  });

  test('failures go to the toast and keep what was there', async () => {
    const backend = forum(ADA)
      .fail('forum_vote', 'Sign in again to continue.')
      .fail('forum_create', 'Forum error (500): down');
    await withPage({ backend }, async ({ page }) => {
      await openForum(page);
      await page.getByTestId('post-row').nth(1).getByTestId('vote').click();
      await page.getByRole('alert').filter({ hasText: 'Sign in again to continue.' }).waitFor();
      assert.match(await page.getByTestId('post-row').nth(1).getByTestId('vote').textContent(), /2/);
      await page.getByRole('alert').getByRole('button', { name: 'Dismiss' }).click();

      await page.getByRole('button', { name: 'New post' }).click();
      const dialog = page.getByTestId('new-post');
      await dialog.getByPlaceholder('A short, clear title').fill('Keep me');
      await dialog.getByRole('button', { name: 'Post', exact: true }).click();
      await page.getByRole('alert').filter({ hasText: 'Forum error (500): down' }).waitFor();
      assert.equal(await dialog.getByPlaceholder('A short, clear title').inputValue(), 'Keep me');

      // A failed list on return keeps the posts already shown.
      backend.fail('forum_list', "Couldn't reach the forum: refused");
      await page.getByRole('alert').getByRole('button', { name: 'Dismiss' }).click();
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await page.getByTestId('sidebar').getByRole('button', { name: 'Home' }).click();
      await page.getByTestId('sidebar').getByRole('button', { name: 'Forum' }).click();
      await page.getByRole('alert').filter({ hasText: "Couldn't reach the forum: refused" }).waitFor();
      assert.equal(await page.getByTestId('post-row').count(), 3);
    });
  });
});
