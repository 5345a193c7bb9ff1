import { afterEach, describe, expect, it, vi } from 'vitest';
import { createBridge, isOpenable, type FakeBridge, type Host, type MessageHandler } from './bridge';
import * as texts from './texts';

const KEY = 'ab'.repeat(32);

function makeHost(extra: Partial<Host> = {}, hash = '', search = ''): Host & { replaced: string[] } {
  const replaced: string[] = [];
  return {
    location: { hash, pathname: '/', search },
    history: { replaceState: (_data, _unused, url) => replaced.push(url ?? '') },
    ...extra,
    replaced,
  };
}

function webkitHost(reply: (message: unknown) => Promise<unknown>) {
  const messages: unknown[] = [];
  const handler: MessageHandler = {
    postMessage(message) {
      messages.push(message);
      return reply(message);
    },
  };
  return { host: makeHost({ webkit: { messageHandlers: { tallox: handler } } }), messages };
}

function json(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

afterEach(() => {
  vi.restoreAllMocks();
});

describe('transport choice', () => {
  const fake: FakeBridge = {
    invoke: async () => 'fake',
    listen: () => () => {},
  };
  const webkit = { messageHandlers: { tallox: { postMessage: async () => ({ ok: true, value: 'webkit' }) } } };
  const loopback = async () => json({ ok: true, value: 'loopback' });

  it.each([
    { name: 'fake over everything', extra: { __TALLOX_FAKE_BRIDGE__: fake, webkit }, hash: `#k=${KEY}`, want: 'fake' },
    { name: 'webkit over the loopback key', extra: { webkit }, hash: `#k=${KEY}`, want: 'webkit' },
    { name: 'loopback with a key', extra: {}, hash: `#k=${KEY}`, want: 'loopback' },
  ])('$name', async ({ extra, hash, want }) => {
    const bridge = createBridge(makeHost(extra, hash), { fetch: loopback as typeof fetch });
    await expect(bridge.invoke('list_projects')).resolves.toBe(want);
  });

  it('rejects every call when no transport is there', async () => {
    const bridge = createBridge(makeHost({}, '#k=not-hex'), { fetch: loopback as typeof fetch });
    await expect(bridge.invoke('list_projects')).rejects.toBe(texts.NOT_CONNECTED);
    await expect(bridge.openUrl('https://example.com')).rejects.toBe(texts.NOT_CONNECTED);
  });
});

describe('the loopback secret', () => {
  it.each([
    { hash: `#k=${KEY}`, search: '', replaced: ['/'] },
    { hash: `#k=${KEY}`, search: '?a=1', replaced: ['/?a=1'] },
    { hash: '#other', search: '', replaced: [] },
    { hash: '', search: '', replaced: [] },
  ])('leaves the address bar for "$hash$search"', ({ hash, search, replaced }) => {
    const host = makeHost({}, hash, search);
    createBridge(host);
    expect(host.replaced).toEqual(replaced);
  });
});

describe('WebKit envelopes', () => {
  it.each([
    { reply: { ok: true, value: [{ id: 'a' }] }, value: [{ id: 'a' }] },
    { reply: { ok: true, value: 0 }, value: 0 },
    { reply: { ok: true }, value: null },
    { reply: '{"ok":true,"value":"as text"}', value: 'as text' },
  ])('resolves $reply', async ({ reply, value }) => {
    const { host, messages } = webkitHost(async () => reply);
    await expect(createBridge(host).invoke('get_brand', { projectId: 'p' })).resolves.toEqual(value);
    expect(messages).toEqual(['{"cmd":"get_brand","args":{"projectId":"p"}}']);
  });

  it.each([
    {
      name: 'error envelope',
      reply: async () => ({ ok: false, error: 'unknown command `nope`' }),
      error: 'unknown command `nope`',
    },
    { name: 'not an envelope', reply: async () => 42, error: texts.UNREADABLE_ANSWER },
    { name: 'unreadable text', reply: async () => 'not json', error: texts.UNREADABLE_ANSWER },
    { name: 'handler failure', reply: async () => Promise.reject(new Error('no reply')), error: 'no reply' },
  ])('rejects with the bare message: $name', async ({ reply, error }) => {
    const { host } = webkitHost(reply);
    await expect(createBridge(host).invoke('nope')).rejects.toBe(error);
  });

  it('sends no arguments as an empty object', async () => {
    const { host, messages } = webkitHost(async () => ({ ok: true, value: [] }));
    await createBridge(host).invoke('list_projects');
    expect(messages).toEqual(['{"cmd":"list_projects","args":{}}']);
  });
});

describe('WebKit events', () => {
  it('delivers shell events in order to the listeners of that event only', () => {
    const { host } = webkitHost(async () => null);
    const bridge = createBridge(host);
    const seen: string[] = [];
    bridge.listen('tallox-progress', (p) => seen.push(`a:${p.value}`));
    bridge.listen('tallox-progress', (p) => seen.push(`b:${p.value}`));
    bridge.listen('tallox-update', (v) => seen.push(`update:${v}`));

    host.__tallox_event!('tallox-progress', { projectId: 'p', kind: 'log', value: '1' });
    host.__tallox_event!('tallox-update', '0.2.0');
    host.__tallox_event!('tallox-progress', { projectId: 'p', kind: 'phase', value: '2' });
    host.__tallox_event!('tallox-github', { projectId: 'p', state: 'synced', message: '', repoUrl: '' });

    expect(seen).toEqual(['a:1', 'b:1', 'update:0.2.0', 'a:2', 'b:2']);
  });

  it('stops delivering after unlisten, and one throwing listener does not starve the rest', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { host } = webkitHost(async () => null);
    const bridge = createBridge(host);
    const seen: unknown[] = [];
    bridge.listen('tallox-update', () => {
      throw new Error('listener bug');
    });
    const unlisten = bridge.listen('tallox-update', (v) => seen.push(v));

    host.__tallox_event!('tallox-update', '1');
    unlisten();
    unlisten();
    host.__tallox_event!('tallox-update', '2');

    expect(seen).toEqual(['1']);
  });
});

describe('loopback commands', () => {
  it('posts the command with the key and answers the value', async () => {
    const fetchFn = vi.fn(async (_url: RequestInfo | URL, _init?: RequestInit) => json({ ok: true, value: [] }));
    const bridge = createBridge(makeHost({}, `#k=${KEY}`), { fetch: fetchFn as typeof fetch });

    await expect(bridge.invoke('rename_project', { id: 'a', name: 'B' })).resolves.toEqual([]);

    const [url, init] = fetchFn.mock.calls[0]!;
    expect(url).toBe('/__invoke');
    expect(init?.method).toBe('POST');
    expect((init?.headers as Record<string, string>)['X-Tallox-Key']).toBe(KEY);
    expect(JSON.parse(init?.body as string)).toEqual({ cmd: 'rename_project', args: { id: 'a', name: 'B' } });
  });

  it.each([
    {
      name: 'error envelope',
      answer: async () => json({ ok: false, error: 'Project not found' }),
      error: 'Project not found',
    },
    { name: 'refused key', answer: async () => new Response('', { status: 403 }), error: texts.refusedStatus(403) },
    { name: 'body too large', answer: async () => new Response('', { status: 413 }), error: texts.refusedStatus(413) },
    { name: 'not JSON', answer: async () => new Response('<html>'), error: texts.UNREADABLE_ANSWER },
    {
      name: 'server gone',
      answer: async () => Promise.reject(new TypeError('Failed to fetch')),
      error: texts.UNREACHABLE,
    },
  ])('rejects with one message: $name', async ({ answer, error }) => {
    const bridge = createBridge(makeHost({}, `#k=${KEY}`), { fetch: answer as typeof fetch });
    await expect(bridge.invoke('list_projects')).rejects.toBe(error);
  });
});

// A fake /__events endpoint whose streams the test writes to and drops.
function eventServer() {
  const encoder = new TextEncoder();
  const streams: { push(text: string): void; drop(): void; aborted: () => boolean }[] = [];
  const fetchFn = vi.fn(async (url: RequestInfo | URL, init?: RequestInit) => {
    expect(url).toBe('/__events');
    expect((init?.headers as Record<string, string>)['X-Tallox-Key']).toBe(KEY);
    let controller!: ReadableStreamDefaultController<Uint8Array>;
    const body = new ReadableStream<Uint8Array>({ start: (c) => void (controller = c) });
    let aborted = false;
    init?.signal?.addEventListener('abort', () => {
      aborted = true;
      controller.error(new DOMException('aborted', 'AbortError'));
    });
    streams.push({
      push: (text) => controller.enqueue(encoder.encode(text)),
      drop: () => controller.close(),
      aborted: () => aborted,
    });
    return new Response(body);
  });
  let release: () => void = () => {};
  const pauses: number[] = [];
  const pause = () =>
    new Promise<void>((resolve) => {
      pauses.push(pauses.length);
      release = resolve;
    });
  return { fetchFn, streams, pause, pauses, reconnect: () => release() };
}

const line = (value: string) =>
  JSON.stringify({ event: 'tallox-progress', payload: { projectId: 'p', kind: 'log', value } }) + '\n';

describe('loopback events', () => {
  it('delivers lines in order across chunk boundaries, skipping unreadable ones', async () => {
    const server = eventServer();
    const bridge = createBridge(makeHost({}, `#k=${KEY}`), {
      fetch: server.fetchFn as typeof fetch,
      pause: server.pause,
    });
    const seen: string[] = [];
    bridge.listen('tallox-progress', (p) => seen.push(p.value));
    await vi.waitFor(() => expect(server.streams).toHaveLength(1));

    const text = line('one') + 'not json\n\n' + line('two') + line('three');
    const cut = line('one').length + 5;
    server.streams[0]!.push(text.slice(0, cut));
    server.streams[0]!.push(text.slice(cut));

    await vi.waitFor(() => expect(seen).toEqual(['one', 'two', 'three']));
  });

  it('shares one stream among listeners, reconnects after a drop and closes after the last unlisten', async () => {
    const server = eventServer();
    const bridge = createBridge(makeHost({}, `#k=${KEY}`), {
      fetch: server.fetchFn as typeof fetch,
      pause: server.pause,
    });
    const seen: string[] = [];
    const off1 = bridge.listen('tallox-progress', (p) => seen.push(`1:${p.value}`));
    const off2 = bridge.listen('tallox-progress', (p) => seen.push(`2:${p.value}`));
    await vi.waitFor(() => expect(server.streams).toHaveLength(1));

    server.streams[0]!.push(line('a') + line('partial').slice(0, 10));
    server.streams[0]!.drop();
    await vi.waitFor(() => expect(server.pauses).toHaveLength(1));
    server.reconnect();
    await vi.waitFor(() => expect(server.streams).toHaveLength(2));
    server.streams[1]!.push(line('b'));
    await vi.waitFor(() => expect(seen).toEqual(['1:a', '2:a', '1:b', '2:b']));

    off1();
    expect(server.streams[1]!.aborted()).toBe(false);
    off2();
    expect(server.streams[1]!.aborted()).toBe(true);
    expect(server.fetchFn).toHaveBeenCalledTimes(2);
  });

  it('opens a fresh stream when a listener comes back', async () => {
    const server = eventServer();
    const bridge = createBridge(makeHost({}, `#k=${KEY}`), {
      fetch: server.fetchFn as typeof fetch,
      pause: server.pause,
    });
    bridge.listen('tallox-update', () => {})();
    const seen: unknown[] = [];
    bridge.listen('tallox-update', (v) => seen.push(v));
    await vi.waitFor(() => expect(server.streams).toHaveLength(2));
    expect(server.streams[0]!.aborted()).toBe(true);

    server.streams[1]!.push(JSON.stringify({ event: 'tallox-update', payload: '0.2.0' }) + '\n');
    await vi.waitFor(() => expect(seen).toEqual(['0.2.0']));
  });
});

describe('the injected fake', () => {
  it('passes commands, events and links through and turns failures into text', async () => {
    const opened: string[] = [];
    const listeners: ((p: unknown) => void)[] = [];
    const fake: FakeBridge = {
      invoke: async (cmd, args) => {
        if (cmd === 'nope') throw new Error('unknown command `nope`');
        return { cmd, args };
      },
      listen: (_event, cb) => {
        listeners.push(cb);
        return () => {};
      },
      open: (url) => void opened.push(url),
    };
    const bridge = createBridge(makeHost({ __TALLOX_FAKE_BRIDGE__: fake }));

    await expect(bridge.invoke('load_chat', { projectId: 'p' })).resolves.toEqual({
      cmd: 'load_chat',
      args: { projectId: 'p' },
    });
    await expect(bridge.invoke('nope')).rejects.toBe('unknown command `nope`');
    const seen: unknown[] = [];
    bridge.listen('tallox-update', (v) => seen.push(v));
    listeners[0]!('0.3.0');
    expect(seen).toEqual(['0.3.0']);
    await bridge.openUrl('mailto:hi@example.com');
    expect(opened).toEqual(['mailto:hi@example.com']);
  });
});

describe('the link opener', () => {
  it.each([
    ['https://example.com/a?b=1', true],
    ['http://example.com', true],
    ['mailto:someone@example.com', true],
    ['tel:+15550100', true],
    ['HTTPS://EXAMPLE.COM', true],
    ['file:///etc/passwd', false],
    ['javascript:alert(1)', false],
    ['tallox://localhost/index.html', false],
    ['ftp://example.com', false],
    ['/relative/path', false],
    ['', false],
  ])('%s openable: %s', async (url, openable) => {
    expect(isOpenable(url)).toBe(openable);
    const { host, messages } = webkitHost(async () => ({ ok: true, value: null }));
    const opened = createBridge(host).openUrl(url);
    if (openable) {
      await expect(opened).resolves.toBeUndefined();
      expect(messages).toEqual([JSON.stringify({ url })]);
    } else {
      await expect(opened).rejects.toBe(texts.LINK_REFUSED);
      expect(messages).toEqual([]);
    }
  });

  it('goes to /__open on the loopback and reports a refusal', async () => {
    const fetchFn = vi.fn(async (_url: RequestInfo | URL, _init?: RequestInit) =>
      json({ ok: false, error: 'refused' }),
    );
    const bridge = createBridge(makeHost({}, `#k=${KEY}`), { fetch: fetchFn as typeof fetch });
    await expect(bridge.openUrl('https://example.com')).rejects.toBe('refused');
    expect(fetchFn.mock.calls[0]![0]).toBe('/__open');
    expect(JSON.parse(fetchFn.mock.calls[0]![1]?.body as string)).toEqual({ url: 'https://example.com' });
  });
});
