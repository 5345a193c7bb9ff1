// A scripted backend for unit tests, installed as the bridge's injected fake
// on import. Commands without a script fail the way unbuilt commands do.
import type { Args, FakeBridge } from '../bridge';

type Answer = (args: Args) => unknown;

export interface Call {
  cmd: string;
  args: Args;
}

// A command whose answer the test gives later.
export interface Deferred {
  resolve(value: unknown): void;
  reject(message: string): void;
}

export function notAvailable(cmd: string): string {
  return `\`${cmd}\` is not available in this version of Tallox yet.`;
}

class FakeBackend {
  calls: Call[] = [];
  opened: string[] = [];
  #answers = new Map<string, Answer>();
  #listeners = new Map<string, Set<(payload: unknown) => void>>();

  reset(): void {
    this.calls = [];
    this.opened = [];
    this.#answers.clear();
  }

  // Answers `cmd` with a value, or with what `answer(args)` returns or throws.
  on(cmd: string, answer: unknown): this {
    this.#answers.set(cmd, typeof answer === 'function' ? (answer as Answer) : () => structuredClone(answer));
    return this;
  }

  fail(cmd: string, message: string): this {
    this.#answers.set(cmd, () => {
      throw message;
    });
    return this;
  }

  // Holds every call of `cmd` until the test settles it.
  defer(cmd: string): Deferred[] {
    const pending: Deferred[] = [];
    this.#answers.set(
      cmd,
      () =>
        new Promise((resolve, reject) => {
          pending.push({ resolve, reject });
        }),
    );
    return pending;
  }

  callsOf(cmd: string): Args[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  emit(event: string, payload: unknown): void {
    for (const cb of this.#listeners.get(event) ?? []) cb(payload);
  }

  bridge: FakeBridge = {
    invoke: async (cmd, args) => {
      this.calls.push({ cmd, args: structuredClone(args) });
      const answer = this.#answers.get(cmd);
      if (!answer) throw notAvailable(cmd);
      return answer(args);
    },
    listen: (event, cb) => {
      let set = this.#listeners.get(event);
      if (!set) this.#listeners.set(event, (set = new Set()));
      set.add(cb);
      return () => set.delete(cb);
    },
    open: (url) => {
      this.opened.push(url);
    },
  };
}

export const backend = new FakeBackend();
window.__TALLOX_FAKE_BRIDGE__ = backend.bridge;

// Lets pending promise callbacks run.
export async function settled(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
  await new Promise((resolve) => setTimeout(resolve, 0));
}

// ---- Marketing records for the Brand, Ship, studio and Market tests ----

export function marketApp(over: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    id: 1,
    name: 'Calm Days',
    developer: 'Calm Co',
    icon: 'https://img.test/icon.png',
    rating: 4.5,
    ratingCount: 1200,
    price: '',
    genre: 'Health',
    screenshots: [],
    description: '',
    url: 'https://apps.test/app/1',
    bundleId: 'com.calm.days',
    version: '1.0',
    updated: '2024-03-10T07:00:00Z',
    released: '2020-01-02T07:00:00Z',
    sizeBytes: 52428800,
    contentRating: '4+',
    minOs: '16.0',
    seller: 'Calm Co Ltd',
    languages: 3,
    advisories: [],
    releaseNotes: '',
    ...over,
  };
}

export function rawShot(name: string, caption = ''): Record<string, unknown> {
  return { name, src: `data:image/png;base64,${name}`, caption, width: 1179, height: 2556 };
}
