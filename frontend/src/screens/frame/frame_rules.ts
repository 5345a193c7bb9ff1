// What the sidebar and the account card show of the user and the sync.
import * as texts from '../../lib/texts';
import type { SyncState, User } from '../../lib/types';

export function syncText(state: SyncState): string | null {
  return state === 'off' ? null : texts.SYNC_TEXT[state];
}

// The avatar address, or empty text when the user has none.
export function avatarUrl(user: User): string {
  const meta = user.user_metadata ?? {};
  return meta.avatar_url || meta.picture || '';
}

export function initial(email: string): string {
  return email.slice(0, 1).toUpperCase();
}

// The part of an e-mail address before its at sign.
export function localPart(email: string): string {
  const at = email.indexOf('@');
  return at < 0 ? email : email.slice(0, at);
}
