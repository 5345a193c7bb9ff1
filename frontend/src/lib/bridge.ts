// The page's one way to the backend: commands, events and the link opener.
// It picks the transport it finds on first use:
//  - a fake injected by browser tests (window.__TALLOX_FAKE_BRIDGE__),
//  - the window's WebKit message handler (window.webkit.messageHandlers.tallox),
//  - the loopback server of tallox-headless, keyed by the secret in "#k=…".
// Every failure reaches callers as one bare message string.
import * as texts from './texts';

export type Args = Record<string, unknown>;

export interface ProgressPayload {
  projectId: string;
  kind: 'phase' | 'log';
  value: string;
}

export interface GithubPayload {
  projectId: string;
  state: 'pushing' | 'synced' | 'error';
  message: string;
  repoUrl: string;
}

export interface EventPayloads {
  'tallox-progress': ProgressPayload;
  'tallox-github': GithubPayload;
  'tallox-update': string;
}

export type EventName = keyof EventPayloads;

export interface Bridge {
  invoke<T = unknown>(cmd: string, args?: Args): Promise<T>;
  listen<E extends EventName>(event: E, cb: (payload: EventPayloads[E]) => void): () => void;
  openUrl(url: string): Promise<void>;
}

export interface FakeBridge {
  invoke(cmd: string, args: Args): Promise<unknown>;
  listen(event: string, cb: (payload: unknown) => void): () => void;
  open?(url: string): unknown;
}

export interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

// What the bridge needs of the window; tests hand in their own.
export interface Host {
  location: { hash: string; pathname: string; search: string };
  history: { replaceState(data: unknown, unused: string, url?: string): void };
  fetch?: typeof fetch;
  __TALLOX_FAKE_BRIDGE__?: FakeBridge;
  __tallox_event?: (name: string, payload: unknown) => void;
  webkit?: { messageHandlers?: { tallox?: MessageHandler } };
}

declare global {
  interface Window {
    __TALLOX_FAKE_BRIDGE__?: FakeBridge;
    __tallox_event?: (name: string, payload: unknown) => void;
    __TALLOX__?: Bridge;
    webkit?: { messageHandlers?: { tallox?: MessageHandler } };
  }
}

export interface BridgeOptions {
  fetch?: typeof fetch;
  // Pause before the event stream reconnects after a drop.
  pause?: () => Promise<void>;
}

type Callback = (payload: unknown) => void;

interface Transport {
  invoke(cmd: string, args: Args): Promise<unknown>;
  listen(event: string, cb: Callback): () => void;
  open(url: string): Promise<unknown>;
}

const OPENABLE_SCHEMES = new Set(['http:', 'https:', 'mailto:', 'tel:']);
const KEY_IN_HASH = /^#k=([0-9A-Fa-f]+)$/;
const RECONNECT_PAUSE_MS = 1000;

export function isOpenable(url: string): boolean {
  try {
    return OPENABLE_SCHEMES.has(new URL(url).protocol);
  } catch {
    return false;
  }
}

// A rejection turned into the text a screen shows.
export function messageOf(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return String(error);
}

// `{ok:true,value}` gives the value; `{ok:false,error}` throws the message.
export function unwrap(envelope: unknown): unknown {
  if (typeof envelope === 'string') {
    try {
      envelope = JSON.parse(envelope);
    } catch {
      throw texts.UNREADABLE_ANSWER;
    }
  }
  if (envelope && typeof envelope === 'object') {
    const e = envelope as { ok?: unknown; value?: unknown; error?: unknown };
    if (e.ok === true) return e.value ?? null;
    if (e.ok === false) throw messageOf(e.error);
  }
  throw texts.UNREADABLE_ANSWER;
}

// Splits a byte stream into lines, calling `onLine` for each complete,
// non-blank one in order. A partial last line (a dropped stream) is discarded.
export async function readLines(body: ReadableStream<Uint8Array>, onLine: (line: string) => void): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return;
    buffer += decoder.decode(value, { stream: true });
    let end: number;
    while ((end = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, end);
      buffer = buffer.slice(end + 1);
      if (line.trim() !== '') onLine(line);
    }
  }
}

// Listeners by event name; tells its owner when the first one arrives and
// when the last one leaves.
class Listeners {
  private m_byEvent = new Map<string, Set<{ cb: Callback }>>();
  private m_count = 0;
  onCountChange: (count: number) => void = () => {};

  add(event: string, cb: Callback): () => void {
    const entry = { cb };
    let set = this.m_byEvent.get(event);
    if (!set) this.m_byEvent.set(event, (set = new Set()));
    set.add(entry);
    this.m_count++;
    this.onCountChange(this.m_count);
    let removed = false;
    return () => {
      if (removed) return;
      removed = true;
      set.delete(entry);
      this.m_count--;
      this.onCountChange(this.m_count);
    };
  }

  dispatch(event: string, payload: unknown): void {
    const set = this.m_byEvent.get(event);
    if (!set) return;
    for (const entry of [...set]) {
      try {
        entry.cb(payload);
      } catch (e) {
        // One failing listener must not keep the event from the others.
        console.error(e);
      }
    }
  }
}

function fakeTransport(fake: FakeBridge): Transport {
  return {
    async invoke(cmd, args) {
      try {
        return await fake.invoke(cmd, args);
      } catch (e) {
        throw messageOf(e);
      }
    },
    listen: (event, cb) => fake.listen(event, cb),
    async open(url) {
      try {
        return await fake.open?.(url);
      } catch (e) {
        throw messageOf(e);
      }
    },
  };
}

function webkitTransport(handler: MessageHandler, listeners: Listeners): Transport {
  async function send(message: unknown): Promise<unknown> {
    let reply: unknown;
    try {
      // As JSON text: a string crosses to the window without the structured
      // copy an object takes, and the window answers in kind.
      reply = await handler.postMessage(JSON.stringify(message));
    } catch (e) {
      throw messageOf(e);
    }
    return unwrap(reply);
  }
  return {
    invoke: (cmd, args) => send({ cmd, args }),
    listen: (event, cb) => listeners.add(event, cb),
    open: (url) => send({ url }),
  };
}

function loopbackTransport(
  key: string,
  fetchFn: typeof fetch,
  pause: () => Promise<void>,
  listeners: Listeners,
): Transport {
  async function post(path: string, body: unknown): Promise<unknown> {
    let res: Response;
    try {
      res = await fetchFn(path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Tallox-Key': key },
        body: JSON.stringify(body),
      });
    } catch {
      throw texts.UNREACHABLE;
    }
    if (!res.ok) throw texts.refusedStatus(res.status);
    let envelope: unknown;
    try {
      envelope = await res.json();
    } catch {
      throw texts.UNREADABLE_ANSWER;
    }
    return unwrap(envelope);
  }

  function deliver(line: string): void {
    let message: unknown;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if (message && typeof message === 'object') {
      const { event, payload } = message as { event?: unknown; payload?: unknown };
      if (typeof event === 'string') listeners.dispatch(event, payload ?? null);
    }
  }

  // One stream serves every listener; it is open while any listener is.
  type Session = { active: boolean; abort: AbortController };
  let session: Session | null = null;

  async function stream(s: Session): Promise<void> {
    while (s.active) {
      try {
        const res = await fetchFn('/__events', {
          headers: { 'X-Tallox-Key': key },
          signal: s.abort.signal,
          cache: 'no-store',
        });
        if (res.ok && res.body) {
          await readLines(res.body, (line) => {
            if (s.active) deliver(line);
          });
        } else {
          await res.body?.cancel();
        }
      } catch {
        // Dropped or refused: try again below while anyone still listens.
      }
      if (!s.active) return;
      await pause();
    }
  }

  listeners.onCountChange = (count) => {
    if (count > 0 && !session) {
      const s: Session = { active: true, abort: new AbortController() };
      session = s;
      void stream(s);
    } else if (count === 0 && session) {
      session.active = false;
      session.abort.abort();
      session = null;
    }
  };

  return {
    invoke: (cmd, args) => post('/__invoke', { cmd, args }),
    listen: (event, cb) => listeners.add(event, cb),
    open: (url) => post('/__open', { url }),
  };
}

function disconnectedTransport(listeners: Listeners): Transport {
  return {
    invoke: () => Promise.reject(texts.NOT_CONNECTED),
    listen: (event, cb) => listeners.add(event, cb),
    open: () => Promise.reject(texts.NOT_CONNECTED),
  };
}

// Takes the loopback secret out of the address bar at once and keeps it only
// in memory.
function takeKey(host: Host): string | null {
  const match = KEY_IN_HASH.exec(host.location.hash);
  if (!match) return null;
  host.history.replaceState(null, '', host.location.pathname + host.location.search);
  return match[1] ?? null;
}

export function createBridge(host: Host, options: BridgeOptions = {}): Bridge {
  const key = takeKey(host);
  const listeners = new Listeners();
  // The window's shell delivers each event by calling this, in emit order.
  host.__tallox_event = (name, payload) => listeners.dispatch(name, payload);

  let transport: Transport | null = null;
  function current(): Transport {
    if (transport) return transport;
    const fake = host.__TALLOX_FAKE_BRIDGE__;
    const handler = host.webkit?.messageHandlers?.tallox;
    if (fake) {
      transport = fakeTransport(fake);
    } else if (handler) {
      transport = webkitTransport(handler, listeners);
    } else if (key !== null) {
      const fetchFn = options.fetch ?? host.fetch?.bind(host);
      const pause = options.pause ?? (() => new Promise<void>((resolve) => setTimeout(resolve, RECONNECT_PAUSE_MS)));
      transport = fetchFn ? loopbackTransport(key, fetchFn, pause, listeners) : disconnectedTransport(listeners);
    } else {
      transport = disconnectedTransport(listeners);
    }
    return transport;
  }

  return {
    invoke<T>(cmd: string, args: Args = {}): Promise<T> {
      return current().invoke(cmd, args) as Promise<T>;
    },
    listen(event, cb) {
      return current().listen(event, cb as Callback);
    },
    async openUrl(url) {
      if (!isOpenable(url)) throw texts.LINK_REFUSED;
      await current().open(url);
    },
  };
}

// The page's bridge, made as the page starts so the secret leaves the address
// bar before anything else runs.
export const bridge: Bridge = createBridge(window);

export function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  return bridge.invoke<T>(cmd, args);
}

export function listen<E extends EventName>(event: E, cb: (payload: EventPayloads[E]) => void): () => void {
  return bridge.listen(event, cb);
}

export function openUrl(url: string): Promise<void> {
  return bridge.openUrl(url);
}
