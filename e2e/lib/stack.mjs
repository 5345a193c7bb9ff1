// The whole system for a browser test: tallox-headless with the stand-ins
// for Apple's tools and the loopback fakes of web services on PATH, its page
// open in Chromium. Chromium reaches nothing but this machine.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { buildDir, headlessBinary, startHeadless, withinTime } from './headless.mjs';
import { launchBrowser } from './browser.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

// Until a test points a service at its fake, the backend's requests to it
// land on a closed loopback port instead of the real service.
const NO_SERVICE = 'http://127.0.0.1:9';
const SERVICES = Object.fromEntries(
  ['GITHUB_WEB', 'GITHUB_API', 'APPSTORE_WEB', 'APPSTORE_FEED', 'CLOUD', 'AVATAR'].map((name) => [
    `TALLOX_TEST_${name}`,
    NO_SERVICE,
  ]),
);

// Any host name resolves to nothing; the loopback address needs no lookup.
const LOOPBACK_ONLY = ['--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'];

export async function readJsonLines(file) {
  const text = await readFile(file, 'utf8').catch(() => '');
  return text
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line));
}

// The publishable key the app sends to its cloud backend, as the build has it.
export async function cloudPublishableKey() {
  const header = await readFile(join(root, 'config/app_config.h'), 'utf8');
  return /cloud_publishable_key = "([^"]+)"/.exec(header)[1];
}

// A fixture folder of the C++ tests' fakes.
export function fakeFixtures(name) {
  return join(root, 'tests/fakes', name);
}

// Runs build/fakes/bin/NAME on a config of `config` plus a request log, and
// waits for the port it prints first. It runs in its own folder `dir`, where
// relative paths of the config lead. Resolves to { origin, dir, requests(),
// stop() }; requests() reads the log.
export async function startFake(name, config = {}) {
  const binary = join(buildDir(), 'fakes/bin', name);
  if (!existsSync(binary)) throw new Error(`${binary} does not exist; build it first`);
  const dir = await mkdtemp(join(tmpdir(), `tallox-${name}-`));
  const log = join(dir, 'requests.jsonl');
  const file = join(dir, 'config.json');
  await writeFile(file, JSON.stringify({ log, ...config }));
  const child = spawn(binary, [file], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr = (stderr + chunk).slice(-4096);
  });
  const exited = new Promise((done) => child.once('exit', done));
  const lines = createInterface({ input: child.stdout });
  const port = await withinTime(
    new Promise((done, fail) => {
      lines.once('line', done);
      exited.then((code) => fail(new Error(`${name} ended (${code}) before its port:\n${stderr}`)));
    }),
    `the port ${name} prints`,
  ).catch((error) => {
    child.kill('SIGKILL');
    throw error;
  });
  lines.on('line', () => {});
  return {
    origin: `http://127.0.0.1:${port.trim()}`,
    dir,
    requests: () => readJsonLines(log),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await exited;
      }
      await rm(dir, { recursive: true, force: true });
    },
  };
}

// Sends one command straight to a backend; resolves to { ok, value|error }.
export async function invokeDirect(shell, cmd, args = {}) {
  const res = await fetch(`${shell.origin}/__invoke`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Tallox-Key': shell.key },
    body: JSON.stringify({ cmd, args }),
  });
  return res.json();
}

// Starts the backend with a fresh HOME, `env` added to its environment, and
// opens its page with onboarding done. `prepare({ call, home })` runs before
// the page opens, with `call(cmd, args)` resolving to a command's value or
// throwing its error, and `home` the backend's HOME. Resolves to { shell,
// page, context, home, call, reopen(), opened(), close() }; reopen() loads
// the page again, opened() lists the calls of the `open` stand-in.
export async function startStack({ env = {}, prepare } = {}) {
  const dir = await mkdtemp(join(tmpdir(), 'tallox-stack-'));
  const openLog = join(dir, 'open.jsonl');
  const build = buildDir();
  let shell = null;
  let browser = null;
  const close = async () => {
    await browser?.close();
    await shell?.stop();
    await rm(dir, { recursive: true, force: true });
  };
  try {
    shell = await startHeadless(headlessBinary(), {
      env: {
        PATH: `${build}/fakes/bin:${build}/standins:${process.env.PATH}`,
        SHELL: '/bin/true',
        // The `open` stand-in only records: nothing reaches a desktop.
        DISPLAY: '',
        WAYLAND_DISPLAY: '',
        TALLOX_OPEN_LOG: openLog,
        ...SERVICES,
        ...env,
      },
    });
    const call = async (cmd, args) => {
      const answer = await invokeDirect(shell, cmd, args);
      if (!answer.ok) throw new Error(`${cmd}: ${answer.error}`);
      return answer.value;
    };
    await prepare?.({ call, home: shell.home });
    browser = await launchBrowser({ extraArgs: LOOPBACK_ONLY });
    const { context } = browser;
    await context.route(
      (url) => url.hostname !== '127.0.0.1',
      (route) => route.abort(),
    );
    const page = await context.newPage();
    await page.addInitScript(() => localStorage.setItem('tallox.onboarded', '1'));
    // The page drops the key from its address, so a reload could not reach
    // the backend: it is opened afresh instead.
    const reopen = async () => {
      await page.goto('about:blank');
      await page.goto(shell.url);
      await page.getByTestId('home').waitFor();
    };
    await reopen();
    return {
      shell,
      page,
      context,
      home: shell.home,
      call,
      reopen,
      opened: () => readJsonLines(openLog),
      close,
    };
  } catch (error) {
    await close();
    throw error;
  }
}

// Polls `check` until it resolves truthy; fails after `timeout` ms.
export async function waitUntil(check, { timeout = 15_000, what = 'the condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((done) => setTimeout(done, 100));
  }
}

// Signs the backend in without the browser: `session` (access_token,
// refresh_token, user) is stored where the app keeps it, through the
// keychain stand-in with the backend's HOME. Run it from `prepare`.
export async function storeSession(home, session) {
  const value = JSON.stringify({ expires_at: Math.floor(Date.now() / 1000) + 3600, ...session });
  storeKeychainItem(home, { service: 'tallox-session', account: 'tallox', value });
}

// Stores one generic password through the keychain stand-in with the
// backend's HOME, as another program on the Mac would have left it.
export function storeKeychainItem(home, { service, account, value }) {
  execFileSync(
    join(buildDir(), 'standins/security'),
    ['add-generic-password', '-U', '-s', service, '-a', account, '-w', value],
    {
      env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data') },
    },
  );
}
