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
