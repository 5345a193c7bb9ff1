// The failure shown in the error toast: the last one reported from anywhere
// on the page, until the user dismisses it. Each report has a turn of its
// own, so a report in the words of the last is heard again.
export class ErrorStore {
  message = $state<string | null>(null);
  turn = $state(0);

  report(text: string): void {
    this.message = text;
    this.turn += 1;
  }

  clear(): void {
    this.message = null;
  }
}

export const errorStore = new ErrorStore();
