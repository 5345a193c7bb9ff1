// The forum's pure rules: the shown order and the small texts of a post.
import type { Kind, KindFilter, Post, Sort } from '../../lib/forum';

export const KINDS: readonly Kind[] = ['feature', 'question', 'bug'];
export const KIND_LABELS: Record<string, string> = { feature: 'Feature', question: 'Question', bug: 'Bug' };
export const STATUS_LABELS: Record<string, string> = {
  planned: 'Planned',
  in_progress: 'In progress',
  done: 'Done',
  closed: 'Closed',
};
export const FILTER_LABELS: Record<KindFilter, string> = { all: 'All', ...KIND_LABELS } as Record<KindFilter, string>;
export const SORT_LABELS: Record<Sort, string> = { top: 'Top', new: 'New' };

// "now", "5m", "3h", "2d"; a future time reads "now", an unreadable one "—".
export function relativeTime(createdAt: number, now: number): string {
  if (!Number.isFinite(createdAt)) return '—';
  const age = Math.max(0, (now - createdAt) / 1000);
  if (age < 60) return 'now';
  if (age < 3600) return `${Math.floor(age / 60)}m`;
  if (age < 86_400) return `${Math.floor(age / 3600)}h`;
  return `${Math.floor(age / 86_400)}d`;
}

export function voteText(votes: number): string {
  return `${votes} vote${votes === 1 ? '' : 's'}`;
}

// Posts whose time could not be read sort as the oldest.
function timeKey(p: Post): number {
  return Number.isFinite(p.createdAt) ? p.createdAt : -Infinity;
}

export function visiblePosts(posts: readonly Post[], kind: KindFilter, sort: Sort): Post[] {
  const shown = kind === 'all' ? [...posts] : posts.filter((p) => p.kind === kind);
  const byTime = (a: Post, b: Post) => (timeKey(b) > timeKey(a) ? 1 : timeKey(b) < timeKey(a) ? -1 : 0);
  return shown.sort(sort === 'top' ? (a, b) => b.votes - a.votes || byTime(a, b) : byTime);
}

export function mayDelete(ownerId: string, userId: string | null, isAdmin: boolean): boolean {
  return isAdmin || (userId !== null && userId !== '' && ownerId === userId);
}
