// Forum records as the page keeps them, read from the backend's rows, and
// the one reader of the backend's time stamps.
import { idOf, numberOf, recordOf, textOf } from './answers';

export type Kind = 'feature' | 'question' | 'bug';
export type KindFilter = 'all' | Kind;
export type Sort = 'top' | 'new';

export interface Post {
  id: string;
  userId: string;
  author: string;
  kind: string;
  title: string;
  body: string;
  status: string;
  votes: number;
  createdAt: number;
}

export interface Comment {
  id: string;
  userId: string;
  author: string;
  body: string;
  createdAt: number;
}

// "2026-12-14T10:20:30.123456+01:00", a space for the "T", "Z" or no zone
// (read as UTC). Parsed here rather than by Date so that every engine reads
// the same instant; anything else is NaN.
const TIME = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d+))?)?\s*(Z|[+-]\d{2}(?::?\d{2})?)?$/i;

export function parseTime(text: unknown): number {
  if (typeof text !== 'string') return NaN;
  const m = TIME.exec(text.trim());
  if (!m) return NaN;
  const [, y, mo, d, h, mi, s = '0', frac = '', zone = 'Z'] = m;
  const month = Number(mo);
  const day = Number(d);
  if (month < 1 || month > 12 || day < 1 || day > 31 || Number(h) > 23 || Number(mi) > 59 || Number(s) > 60) return NaN;
  const ms = frac === '' ? 0 : Math.floor(Number(`0.${frac}`) * 1000);
  let offsetMin = 0;
  if (zone.toUpperCase() !== 'Z') {
    const digits = zone.slice(1).replace(':', '');
    const oh = Number(digits.slice(0, 2));
    const om = digits.length > 2 ? Number(digits.slice(2)) : 0;
    if (om > 59) return NaN;
    offsetMin = (zone[0] === '-' ? -1 : 1) * (oh * 60 + om);
  }
  const utc = Date.UTC(Number(y), month - 1, day, Number(h), Number(mi), Number(s), ms);
  // Date.UTC rolls 31 February over into March; such a date is no date.
  if (new Date(utc).getUTCDate() !== day) return NaN;
  return utc - offsetMin * 60_000;
}

// The fields a post and a comment share.
function common(r: Record<string, unknown>) {
  return {
    id: idOf(r.id),
    userId: textOf(r.user_id),
    author: textOf(r.author),
    body: textOf(r.body),
    createdAt: parseTime(r.created_at),
  };
}

export function toPost(value: unknown): Post {
  const r = recordOf(value);
  return {
    ...common(r),
    kind: textOf(r.kind),
    title: textOf(r.title),
    status: textOf(r.status) || 'open',
    votes: numberOf(r.votes),
  };
}

export function toComment(value: unknown): Comment {
  return common(recordOf(value));
}
