// The GitHub connection as the backend last announced it. Each event has a
// turn of its own, so a push refused again in the same words is heard again.
import type { GithubState } from '../types';

export class GithubStore {
  state = $state.raw<GithubState | null>(null);
  turn = $state(0);

  set(payload: GithubState | null): void {
    this.state = payload;
    this.turn += 1;
  }
}

export const githubStore = new GithubStore();
