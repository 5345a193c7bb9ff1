import { beforeEach, describe, expect, it } from 'vitest';
import { backend, settled } from '../testing/fake_backend';
import { errorStore } from './error.svelte';
import { ForumStore } from './forum.svelte';

const row = (id: string, votes: number, created_at = '2026-12-14T10:00:00Z') => ({
  id,
  user_id: 'u1',
  author: 'ada',
  kind: 'feature',
  title: id,
  body: '',
  status: 'open',
  votes,
  created_at,
});

beforeEach(() => {
  backend.reset();
  errorStore.clear();
});

describe('forumStore', () => {
  it('loads posts and votes, once at a time, and keeps them when a later load fails', async () => {
    const held = backend.defer('forum_list');
    const forum = new ForumStore();
    const first = forum.load();
    void forum.load();
    expect(backend.callsOf('forum_list')).toHaveLength(1);
    expect(forum.loading).toBe(true);
    held[0]!.resolve({ posts: [row('p1', 2), row('p2', 0)], votedIds: ['p1'] });
    await first;
    expect([forum.loaded, forum.loading, forum.posts.map((p) => p.id), forum.voted]).toEqual([
      true,
      false,
      ['p1', 'p2'],
      { p1: true },
    ]);

    backend.fail('forum_list', "Couldn't reach the forum: timeout");
    await forum.load();
    expect(forum.posts.map((p) => p.id)).toEqual(['p1', 'p2']);
    expect(errorStore.message).toBe("Couldn't reach the forum: timeout");
  });

  it('votes take the answer; a failed vote keeps the state', async () => {
    backend.on('forum_list', { posts: [row('p1', 2)], votedIds: [] }).on('forum_vote', { voted: true, votes: 3 });
    const forum = new ForumStore();
    await forum.load();
    await forum.vote('p1');
    expect([forum.voted.p1, forum.posts[0]!.votes]).toEqual([true, 3]);
    backend.fail('forum_vote', 'Sign in again to continue.');
    await forum.vote('p1');
    expect([forum.voted.p1, forum.posts[0]!.votes, errorStore.message]).toEqual([
      true,
      3,
      'Sign in again to continue.',
    ]);
  });

  it('puts a created post first and passes failures on', async () => {
    backend.on('forum_list', { posts: [row('p1', 5)], votedIds: [] }).on('forum_create', row('p9', 0));
    const forum = new ForumStore();
    await forum.load();
    await forum.create('bug', 'Crash', '');
    expect(backend.callsOf('forum_create')).toEqual([{ kind: 'bug', title: 'Crash', body: '' }]);
    expect(forum.posts.map((p) => p.id)).toEqual(['p9', 'p1']);
    backend.fail('forum_create', 'Forum error (500): boom');
    await expect(forum.create('bug', 'Again', '')).rejects.toBe('Forum error (500): boom');
    expect(forum.posts).toHaveLength(2);
  });

  it('reads comments once per post, appends replies and applies deletions', async () => {
    backend
      .on('forum_comments', [
        { id: 'c1', user_id: 'u1', author: 'ada', body: 'first', created_at: '2026-12-14T10:00:00Z' },
      ])
      .on('forum_comment', {
        id: 'c2',
        user_id: 'u1',
        author: 'ada',
        body: 'second',
        created_at: '2026-12-14T10:01:00Z',
      })
      .on('forum_delete_comment', null);
    const forum = new ForumStore();
    await forum.loadComments('p1');
    await forum.loadComments('p1');
    expect(backend.callsOf('forum_comments')).toEqual([{ postId: 'p1' }]);
    await forum.comment('p1', 'second');
    expect(forum.comments.p1!.map((c) => c.body)).toEqual(['first', 'second']);
    await forum.removeComment('p1', 'c1');
    expect(backend.callsOf('forum_delete_comment')).toEqual([{ id: 'c1' }]);
    expect(forum.comments.p1!.map((c) => c.id)).toEqual(['c2']);
    await settled();
  });

  it('a failed delete keeps the post', async () => {
    backend.on('forum_list', { posts: [row('p1', 1)], votedIds: [] }).fail('forum_delete', 'Forum error (403): no');
    const forum = new ForumStore();
    await forum.load();
    await expect(forum.remove('p1')).rejects.toBe('Forum error (403): no');
    expect(forum.posts.map((p) => p.id)).toEqual(['p1']);
  });
});
