// The built page (frontend/dist) in Chromium with a scripted backend behind
// the bridge's injected fake. Every command the page sends reaches the test's
// FakeBackend in Node, which answers it, fails it or holds it until the test
// settles it; events go the other way through `emit`.
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './browser.mjs';

const e2eDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const DIST = process.env.TALLOX_DIST ? resolve(process.env.TALLOX_DIST) : resolve(e2eDir, '../frontend/dist');

// localhost is a secure context, so the page may use the clipboard.
export const ORIGIN = 'http://localhost';

// The policy the shells send with every page asset.
const CSP =
  "default-src 'self'; img-src 'self' data: https:; object-src 'none'; base-uri 'none'; " +
  "style-src 'self' 'unsafe-inline'; font-src 'self' data:; script-src 'self'; connect-src 'self'";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.woff2': 'font/woff2',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

// How long a test waits for a command the page should send.
const CALL_WAIT_MS = 30_000;

// Sent by `flush` only; never recorded or answered as a command.
const FLUSH = '__tallox_flush';

export function notAvailable(cmd) {
  return `\`${cmd}\` is not available in this version of Tallox yet.`;
}

// Answers that make an empty, quiet start: no user, one agent, no projects.
export const QUIET_START = {
  current_user: null,
  list_engines: ['claude-code'],
  list_projects: [],
  check_admin: false,
  project_thumbnail: null,
  save_chat: null,
  load_chat: [],
  list_simulators: [],
  system_check: [],
};

export class FakeBackend {
  calls = [];
  #answers = new Map();
  #waiters = [];

  constructor(answers = QUIET_START) {
    for (const [cmd, value] of Object.entries(answers)) this.on(cmd, value);
  }

  // Answers `cmd` with a value, or with what `fn(args)` returns or throws.
  on(cmd, answer) {
    this.#answers.set(cmd, typeof answer === 'function' ? answer : () => structuredClone(answer));
    return this;
  }

  fail(cmd, message) {
    this.#answers.set(cmd, () => {
      throw message;
    });
    return this;
  }

  // Holds every call of `cmd`; returns the list of held calls, each with
  // resolve(value) and reject(message).
  defer(cmd) {
    const held = [];
    this.#answers.set(
      cmd,
      () =>
        new Promise((resolve, reject) => {
          held.push({ resolve, reject });
        }),
    );
    return held;
  }

  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  // Resolves once `cmd` has been called `count` times in all; fails after
  // `timeout` ms naming the call it waited for, so a call that never comes
  // costs its own wait, not the whole file's.
  waitFor(cmd, count = 1, { timeout = CALL_WAIT_MS } = {}) {
    if (this.callsOf(cmd).length >= count) return Promise.resolve(this.callsOf(cmd));
    return new Promise((done, fail) => {
      const waiter = {
        cmd,
        count,
        done: (calls) => {
          clearTimeout(timer);
          done(calls);
        },
      };
      const timer = setTimeout(() => {
        this.#waiters.splice(this.#waiters.indexOf(waiter), 1);
        const had = this.callsOf(cmd).length;
        fail(new Error(`waited ${timeout / 1000} s for call ${count} of \`${cmd}\`; the page made ${had}`));
      }, timeout);
      this.#waiters.push(waiter);
    });
  }

  async handle(cmd, args) {
    if (cmd === FLUSH) return { ok: true, value: null };
    this.calls.push({ cmd, args });
    for (const w of [...this.#waiters]) {
      if (w.cmd === cmd && this.callsOf(cmd).length >= w.count) {
        this.#waiters.splice(this.#waiters.indexOf(w), 1);
        w.done(this.callsOf(cmd));
      }
    }
    const answer = this.#answers.get(cmd);
    try {
      if (!answer) throw notAvailable(cmd);
      return { ok: true, value: (await answer(args)) ?? null };
    } catch (e) {
      return { ok: false, error: typeof e === 'string' ? e : String(e?.message ?? e) };
    }
  }
}

// Runs in the page before its script: the bridge finds this fake first.
function installFake(seed) {
  if (seed && !sessionStorage.getItem('__tallox_seeded')) {
    for (const [key, value] of Object.entries(seed)) localStorage.setItem(key, value);
    sessionStorage.setItem('__tallox_seeded', '1');
  }
  const listeners = new Map();
  // How many calls of each command have been answered to the page.
  window.__talloxSettled = {};
  window.__talloxEmit = (event, payload) => {
    for (const cb of listeners.get(event) ?? []) cb(payload);
  };
  window.__TALLOX_FAKE_BRIDGE__ = {
    async invoke(cmd, args) {
      let reply;
      try {
        reply = await window.__talloxInvoke(cmd, JSON.parse(JSON.stringify(args ?? {})));
      } finally {
        window.__talloxSettled[cmd] = (window.__talloxSettled[cmd] ?? 0) + 1;
      }
      if (!reply.ok) throw reply.error;
      return reply.value;
    },
    listen(event, cb) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(cb);
      return () => listeners.get(event).delete(cb);
    },
    open(url) {
      return window.__talloxOpen(url);
    },
  };
}

// Opens the built page on a fake backend. `storage` seeds local storage once
// (default: onboarding already finished). Resolves to
// { page, backend, errors, opened, emit(event, payload), settled(cmd, count),
//   flush(), close() }:
// - `settled` resolves once `count` calls of `cmd` have been answered to the
//   page and the page has acted on the answers;
// - `flush` resolves once every command the page has sent so far has reached
//   the backend (the bridge delivers calls in order), so a test can show that
//   something was not sent without waiting for a while.
export async function openFakePage({ backend = new FakeBackend(), storage = { 'tallox.onboarded': '1' } } = {}) {
  if (!existsSync(join(DIST, 'index.html')))
    throw new Error(`${DIST} holds no built page; run npm run build in frontend/`);
  const browser = await launchBrowser();
  const { context } = browser;
  await context.route(`${ORIGIN}/**`, async (route) => {
    const path = decodeURIComponent(new URL(route.request().url()).pathname);
    let file = normalize(join(DIST, path));
    if (!file.startsWith(DIST) || !existsSync(file) || path.endsWith('/')) file = join(DIST, 'index.html');
    await route.fulfill({
      status: 200,
      body: await readFile(file),
      headers: {
        'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
        'Content-Security-Policy': CSP,
      },
    });
  });
  // Anything else the page asks for (avatars from the web) never leaves the machine.
  await context.route(
    (url) => !url.href.startsWith(ORIGIN),
    (route) => route.abort(),
  );

  const opened = [];
  await context.exposeFunction('__talloxInvoke', (cmd, args) => backend.handle(cmd, args));
  await context.exposeFunction('__talloxOpen', (url) => void opened.push(url));
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: ORIGIN });
  await context.addInitScript(installFake, storage);

  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(`${ORIGIN}/`);
  await page.getByTestId('main').waitFor();

  return {
    page,
    backend,
    errors,
    opened,
    emit: (event, payload) => page.evaluate(([e, p]) => window.__talloxEmit(e, p), [event, payload]),
    settled: (cmd, count = 1) =>
      page.waitForFunction(
        ([c, n]) => (window.__talloxSettled[c] ?? 0) >= n && new Promise((r) => setTimeout(() => r(true))),
        [cmd, count],
      ),
    flush: () => page.evaluate((cmd) => window.__talloxInvoke(cmd, {}), FLUSH),
    close: () => browser.close(),
  };
}

// Runs `fn(session)` on a fresh page and always closes it.
export async function withPage(options, fn) {
  const session = await openFakePage(options);
  try {
    return await fn(session);
  } finally {
    await session.close();
  }
}

// A tiny valid PNG, for attachments and thumbnails.
export const PNG_1PX = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64',
);
