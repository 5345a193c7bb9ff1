// What the administration view makes of the usage numbers and feedback rows.
import { idOf, numberOf as count, recordOf as record, textOf as text } from '../../lib/answers';

export const TILES = [
  ['users_total', 'Users (total)'],
  ['users_last_7d', 'New users · 7d'],
  ['users_last_30d', 'New users · 30d'],
  ['projects_total', 'Active projects'],
  ['feedback_last_7d', 'Feedback · 7d'],
  ['feedback_total', 'Feedback · total'],
] as const;

export function tiles(metrics: unknown): { label: string; value: number }[] {
  const m = record(metrics);
  return TILES.map(([key, label]) => ({ label, value: count(m[key]) }));
}

// Entries of `feedback_by_category` in the object's own order.
export function categories(metrics: unknown): [string, number][] {
  return Object.entries(record(record(metrics).feedback_by_category)).map(([k, v]) => [k, count(v)]);
}

// Cut at the first "." and with the first "T" as a space: to the second, and
// the zone offset kept when there are no fractions.
export function shownTime(createdAt: string): string {
  const dot = createdAt.indexOf('.');
  return (dot < 0 ? createdAt : createdAt.slice(0, dot)).replace('T', ' ');
}

export interface FeedbackAttachment {
  url: string;
  mime: string;
  name: string;
}

export interface FeedbackCard {
  id: string;
  category: string;
  source: string;
  time: string;
  message: string;
  images: FeedbackAttachment[];
  footer: string[];
}

export function toCard(value: unknown): FeedbackCard {
  const r = record(value);
  const attachments = Array.isArray(r.attachments) ? r.attachments.map(record) : [];
  const email = text(r.email);
  const version = text(r.app_version);
  const platform = text(r.platform);
  return {
    id: idOf(r.id),
    category: text(r.category) || 'other',
    source: text(r.source) || 'app',
    time: shownTime(text(r.created_at)),
    message: text(r.message),
    images: attachments
      .map((a) => ({ url: text(a.url), mime: text(a.mime), name: text(a.name) }))
      .filter((a) => a.url !== '' && (a.mime === '' || a.mime.startsWith('image/'))),
    footer: [email && `📧 ${email}`, version && `v${version}`, platform].filter((part) => part !== ''),
  };
}
