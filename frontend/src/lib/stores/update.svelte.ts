// The version a background update installed, waiting for a restart; null
// while there is none or once the banner is dismissed.
export class UpdateStore {
  ready = $state<string | null>(null);

  setReady(version: string | null): void {
    this.ready = version;
  }
}

export const updateStore = new UpdateStore();
