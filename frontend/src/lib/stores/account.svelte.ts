// The signed-in user, the admin flag and the cloud sync: its state, the mark
// that something changed since, and the sync itself, after which the project
// list is read again.
import * as commands from '../commands';
import * as texts from '../texts';
import { messageOf } from '../bridge';
import { announcer } from '../ui/announce.svelte';
import { recordOf, textOf } from '../answers';
import { errorStore, type ErrorStore } from './error.svelte';
import { projectsStore, type ProjectsStore } from './projects.svelte';
import type { SyncState, User } from '../types';

export interface AccountDeps {
  errors: ErrorStore;
  projects: ProjectsStore;
}

export class AccountStore {
  user = $state.raw<User | null>(null);
  isAdmin = $state(false);
  syncState = $state<SyncState>('off');
  // Sign-ins asked for that have not answered yet.
  #waiting = $state(0);

  #deps: AccountDeps;

  constructor(deps: AccountDeps) {
    this.#deps = deps;
  }

  markDirty(): void {
    if (this.user) this.syncState = 'pending';
  }

  // Whether a sign-in waits for the browser.
  get signingIn(): boolean {
    return this.#waiting > 0 && !this.user;
  }

  // A press while a sign-in waits joins it: the backend opens the browser
  // again and answers both with the same outcome, which is acted on once.
  async signIn(provider: string): Promise<void> {
    if (this.#waiting++ === 0) announcer.say(texts.SIGN_IN_WAITING);
    let user: User | null;
    try {
      user = asUser(await commands.sign_in(provider));
    } catch (e) {
      if (this.#answered() && !this.user) this.#deps.errors.report(messageOf(e));
      return;
    }
    this.#answered();
    if (!user || user.id === this.user?.id) return;
    this.user = user;
    await this.refreshAdmin();
    await this.doSync();
  }

  // Counts one answer; true when it was the last one awaited.
  #answered(): boolean {
    if (--this.#waiting > 0) return false;
    announcer.withdraw(texts.SIGN_IN_WAITING);
    return true;
  }

  // Signed out once the backend says so: a session it could not remove
  // stays, and so does the account shown. Answers the failure's text, or
  // null when signed out.
  async signOut(): Promise<string | null> {
    const email = this.user?.email ?? '';
    try {
      await commands.sign_out();
    } catch (e) {
      return texts.signOutFailed(email, messageOf(e));
    }
    this.user = null;
    this.syncState = 'off';
    this.isAdmin = false;
    return null;
  }

  async refreshAdmin(): Promise<void> {
    try {
      this.isAdmin = (await commands.check_admin()) === true;
    } catch {
      // The flag stays as it was.
    }
  }

  async doSync(): Promise<void> {
    if (!this.user) return;
    this.syncState = 'syncing';
    try {
      await commands.sync();
    } catch (e) {
      // A sync that left something out did the rest: its message names each
      // part, and the projects it restored are listed.
      this.syncState = 'error';
      this.#deps.errors.report(messageOf(e));
      await this.#deps.projects.load();
      return;
    }
    this.syncState = 'synced';
    await this.#deps.projects.load();
  }

  async loadUser(): Promise<void> {
    let user: User | null;
    try {
      user = await commands.current_user();
    } catch (e) {
      // A keychain that cannot be read is not "signed out": say so.
      this.#deps.errors.report(messageOf(e));
      return;
    }
    this.user = asUser(user);
    if (this.user) {
      await this.refreshAdmin();
      await this.doSync();
    }
  }
}

function asUser(value: unknown): User | null {
  if (!value || typeof value !== 'object') return null;
  const u = value as Partial<User>;
  const meta = recordOf(u.user_metadata);
  return {
    id: textOf(u.id),
    email: textOf(u.email),
    user_metadata: {
      avatar_url: textOf(meta.avatar_url),
      picture: textOf(meta.picture),
    },
  };
}

export const accountStore = new AccountStore({ errors: errorStore, projects: projectsStore });
