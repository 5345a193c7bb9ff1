import { beforeEach, describe, expect, it, vi } from 'vitest';
import { backend } from '../testing/fake_backend';
import { pageStores } from '../testing/page_stores';
import { announcer } from '../ui/announce.svelte';

const USER = { id: 'u1', email: 'ada@example.com', user_metadata: { avatar_url: '', picture: '' } };

beforeEach(() => {
  localStorage.clear();
  backend.reset();
});

describe('user and sync', () => {
  it('loadUser checks the admin flag, then syncs and reloads projects', async () => {
    backend.on('current_user', USER).on('check_admin', true).on('sync', { restored: 1, pushed: 0 });
    backend.on('list_projects', [{ id: 'a-1', name: 'A', bundle_id: 'com.example.a', created_at: 1 }]);
    const { account, projects } = pageStores();
    await account.loadUser();
    expect(backend.calls.map((c) => c.cmd)).toEqual(['current_user', 'check_admin', 'sync', 'list_projects']);
    expect([account.user?.email, account.isAdmin, account.syncState, projects.list.length]).toEqual([
      'ada@example.com',
      true,
      'synced',
      1,
    ]);
  });

  it('a failed sync shows as "error" with its message, and lists what it restored', async () => {
    const message = "Couldn't restore “P”: its code backup could not be downloaded (503: down).";
    backend.on('current_user', USER).fail('check_admin', 'x').fail('sync', message).on('list_projects', []);
    const { account, errors } = pageStores();
    await account.loadUser();
    expect([account.isAdmin, account.syncState, errors.message]).toEqual([false, 'error', message]);
    expect(backend.calls.map((c) => c.cmd)).toEqual(['current_user', 'check_admin', 'sync', 'list_projects']);
  });

  it('signed out: no admin check, no sync, markDirty does nothing', async () => {
    backend.on('current_user', null);
    const { account } = pageStores();
    await account.loadUser();
    await account.doSync();
    account.markDirty();
    expect(backend.calls.map((c) => c.cmd)).toEqual(['current_user']);
    expect(account.syncState).toBe('off');
  });

  it('a failed sign-in goes to the toast and keeps the user', async () => {
    backend.fail('sign_in', 'Sign-in was cancelled or timed out.');
    const { account, errors } = pageStores();
    await account.signIn('apple');
    expect(backend.callsOf('sign_in')).toEqual([{ provider: 'apple' }]);
    expect([account.user, errors.message]).toEqual([null, 'Sign-in was cancelled or timed out.']);
  });

  it('a second press while a sign-in waits joins it: waiting is said, the outcome acted on once', async () => {
    const held = backend.defer('sign_in');
    backend.on('check_admin', false).on('sync', {}).on('list_projects', []);
    const { account, errors } = pageStores();
    const first = account.signIn('apple');
    const second = account.signIn('apple');
    expect([account.signingIn, announcer.text]).toEqual([true, 'Waiting for the browser — finish signing in there.']);
    await vi.waitFor(() => expect(held).toHaveLength(2));
    // The backend answers both presses with the one sign-in's outcome.
    held[0]!.resolve(USER);
    held[1]!.resolve(USER);
    await Promise.all([first, second]);
    expect([account.user?.email, account.signingIn, errors.message, announcer.text]).toEqual([
      'ada@example.com',
      false,
      null,
      '',
    ]);
    expect(backend.calls.map((c) => c.cmd)).toEqual(['sign_in', 'sign_in', 'check_admin', 'sync', 'list_projects']);
  });

  it('a joined sign-in that fails is reported once, when the last press has its answer', async () => {
    const held = backend.defer('sign_in');
    const { account, errors } = pageStores();
    const report = vi.spyOn(errors, 'report');
    const presses = [account.signIn('apple'), account.signIn('apple')];
    await vi.waitFor(() => expect(held).toHaveLength(2));
    held[0]!.reject('Sign-in was cancelled or timed out.');
    await presses[0];
    expect([report.mock.calls.length, account.signingIn]).toEqual([0, true]);
    held[1]!.reject('Sign-in was cancelled or timed out.');
    await presses[1];
    expect(report.mock.calls).toEqual([['Sign-in was cancelled or timed out.']]);
    expect([account.user, account.signingIn, announcer.text]).toEqual([null, false, '']);
  });

  it('a user the keychain cannot give is shown as that failure', async () => {
    const message = "Couldn't read your session from the Keychain: security: the keychain is locked";
    backend.fail('current_user', message);
    const { account, errors } = pageStores();
    await account.loadUser();
    expect([account.user, errors.message]).toEqual([null, message]);
    expect(backend.calls.map((c) => c.cmd)).toEqual(['current_user']);
  });

  it('sign-out resets once the backend has signed out, even when the sync still ends later', async () => {
    const syncs = backend.defer('sync');
    const signOuts = backend.on('sign_in', USER).on('check_admin', true).defer('sign_out');
    const { account } = pageStores();
    const signingIn = account.signIn('apple');
    await vi.waitFor(() => expect(account.syncState).toBe('syncing'));
    const signingOut = account.signOut();
    expect(account.user).not.toBeNull();
    signOuts[0]!.resolve(null);
    expect(await signingOut).toBeNull();
    expect([account.user, account.isAdmin, account.syncState]).toEqual([null, false, 'off']);
    syncs[0]!.resolve({});
    backend.on('list_projects', []);
    await signingIn;
    expect(account.syncState).toBe('synced');
  });

  it('a refused sign-out keeps the account and answers what stayed', async () => {
    backend.on('sign_in', USER).on('check_admin', true).on('sync', {}).on('list_projects', []);
    backend.fail('sign_out', "Couldn't remove the session from the keychain: security exited with 45");
    const { account } = pageStores();
    await account.signIn('apple');
    expect(await account.signOut()).toBe(
      "Couldn't sign out — you're still signed in as ada@example.com: Couldn't remove the session from the keychain: security exited with 45",
    );
    expect([account.user?.email, account.isAdmin, account.syncState]).toEqual(['ada@example.com', true, 'synced']);
  });
});
