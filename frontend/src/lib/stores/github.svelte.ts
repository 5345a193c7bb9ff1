// The GitHub connection as the backend last announced it.
import type { GithubState } from '../types';

export class GithubStore {
  state = $state.raw<GithubState | null>(null);

  set(payload: GithubState | null): void {
    this.state = payload;
  }
}

export const githubStore = new GithubStore();
