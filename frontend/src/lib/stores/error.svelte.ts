// The failure shown in the error toast: the last one reported from anywhere
// on the page, until the user dismisses it.
export class ErrorStore {
  message = $state<string | null>(null);

  report(text: string): void {
    this.message = text;
  }

  clear(): void {
    this.message = null;
  }
}

export const errorStore = new ErrorStore();

// An action for a failure shown in its own place, as it appears or changes:
// the newest failure is the one shown, so the toast's older one goes.
export function replacesToast(_node: HTMLElement, _message?: string): { update: () => void } {
  errorStore.clear();
  return { update: () => errorStore.clear() };
}
