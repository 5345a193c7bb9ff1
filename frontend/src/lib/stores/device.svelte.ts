// The connected iPhone that builds and runs go to; null sends them to the
// simulator.
export class DeviceStore {
  target = $state<string | null>(null);

  setTarget(udid: string | null): void {
    this.target = udid;
  }
}

export const deviceStore = new DeviceStore();
