// The forum's posts, the user's votes and the comments read so far. Kept for
// the life of the page; every failure goes to the error toast.
import * as commands from '../commands';
import { messageOf } from '../bridge';
import { errorStore } from './error.svelte';
import { toComment, toPost, type Comment, type KindFilter, type Post, type Sort } from '../forum';

function asList(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

export class ForumStore {
  posts = $state.raw<Post[]>([]);
  voted = $state.raw<Record<string, boolean>>({});
  comments = $state.raw<Record<string, Comment[]>>({});
  loaded = $state(false);
  loading = $state(false);
  kind = $state<KindFilter>('all');
  sort = $state<Sort>('top');

  #report(e: unknown): void {
    errorStore.report(messageOf(e));
  }

  async load(): Promise<void> {
    if (this.loading) return;
    this.loading = true;
    try {
      const answer = (await commands.forum_list()) as { posts?: unknown; votedIds?: unknown } | null;
      this.posts = asList(answer?.posts).map(toPost);
      const voted: Record<string, boolean> = {};
      for (const id of asList(answer?.votedIds)) voted[String(id)] = true;
      this.voted = voted;
      this.loaded = true;
    } catch (e) {
      this.#report(e);
    } finally {
      this.loading = false;
    }
  }

  setKind(kind: KindFilter): void {
    this.kind = kind;
  }

  setSort(sort: Sort): void {
    this.sort = sort;
  }

  async create(kind: string, title: string, body: string): Promise<void> {
    try {
      const post = toPost(await commands.forum_create(kind, title, body));
      this.posts = [post, ...this.posts];
    } catch (e) {
      this.#report(e);
      throw e;
    }
  }

  async remove(id: string): Promise<void> {
    try {
      await commands.forum_delete(id);
    } catch (e) {
      this.#report(e);
      throw e;
    }
    this.posts = this.posts.filter((p) => p.id !== id);
  }

  async vote(id: string): Promise<void> {
    let answer: { voted?: unknown; votes?: unknown } | null;
    try {
      answer = (await commands.forum_vote(id)) as typeof answer;
    } catch (e) {
      this.#report(e);
      return;
    }
    const voted = answer?.voted === true;
    const votes = typeof answer?.votes === 'number' ? answer.votes : null;
    this.voted = { ...this.voted, [id]: voted };
    if (votes !== null) this.posts = this.posts.map((p) => (p.id === id ? { ...p, votes } : p));
  }

  async loadComments(postId: string): Promise<void> {
    if (postId in this.comments) return;
    try {
      const rows = asList(await commands.forum_comments(postId)).map(toComment);
      this.comments = { ...this.comments, [postId]: rows };
    } catch (e) {
      this.#report(e);
    }
  }

  async comment(postId: string, body: string): Promise<void> {
    try {
      const added = toComment(await commands.forum_comment(postId, body));
      this.comments = { ...this.comments, [postId]: [...(this.comments[postId] ?? []), added] };
    } catch (e) {
      this.#report(e);
      throw e;
    }
  }

  async removeComment(postId: string, commentId: string): Promise<void> {
    try {
      await commands.forum_delete_comment(commentId);
    } catch (e) {
      this.#report(e);
      throw e;
    }
    const list = this.comments[postId];
    if (list) this.comments = { ...this.comments, [postId]: list.filter((c) => c.id !== commentId) };
  }
}

export const forumStore = new ForumStore();
