// Starts a tallox-headless binary for a test and stops it afterwards.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const e2eDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const FIRST_LINE = /^http:\/\/127\.0\.0\.1:(\d+)\/#k=([0-9a-f]{64})$/;
const STOP_GRACE_MS = 5000;

export function buildDir() {
  return process.env.TALLOX_BUILD ? resolve(process.env.TALLOX_BUILD) : resolve(e2eDir, '../build');
}

// The shipped loopback shell.
export function headlessBinary() {
  return process.env.TALLOX_HEADLESS ? resolve(process.env.TALLOX_HEADLESS) : join(buildDir(), 'bin/tallox-headless');
}

// The test build, which adds the command `__test_emit` {event, payload}.
export function headlessTestBinary() {
  return process.env.TALLOX_HEADLESS_TEST
    ? resolve(process.env.TALLOX_HEADLESS_TEST)
    : join(buildDir(), 'tests/tallox-headless-test');
}

// Runs `binary` with a private HOME and data folder and waits for its first
// line, `http://127.0.0.1:PORT/#k=SECRET`. Resolves to
// { url, origin, key, home, stop() }; stop() ends it and removes the folders.
export async function startHeadless(binary, { env = {} } = {}) {
  if (!existsSync(binary)) throw new Error(`${binary} does not exist; build it first`);
  const home = await mkdtemp(join(tmpdir(), 'tallox-e2e-'));
  const child = spawn(binary, [], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), ...env },
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr = (stderr + chunk).slice(-8192);
  });
  const exited = new Promise((done) => child.once('exit', (code, signal) => done({ code, signal })));

  const lines = createInterface({ input: child.stdout });
  const first = await withinTime(
    new Promise((done, fail) => {
      lines.once('line', done);
      exited.then(({ code, signal }) =>
        fail(new Error(`${binary} ended (${signal ?? code}) before its address:\n${stderr}`)),
      );
    }),
    `the address ${binary} prints`,
  ).catch(async (error) => {
    child.kill('SIGKILL');
    await rm(home, { recursive: true, force: true });
    throw error;
  });
  // Later output is read and dropped so the pipe never fills.
  lines.on('line', () => {});

  async function stop() {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const guard = setTimeout(() => child.kill('SIGKILL'), STOP_GRACE_MS);
      await exited;
      clearTimeout(guard);
    }
    await rm(home, { recursive: true, force: true });
  }

  const match = FIRST_LINE.exec(first);
  if (!match) {
    await stop();
    throw new Error(`unexpected first line from ${binary}: ${JSON.stringify(first)}`);
  }
  return { url: first, origin: `http://127.0.0.1:${match[1]}`, key: match[2], home, stop, stderr: () => stderr };
}

// How long a program the tests start may take to print its address.
const START_WAIT_MS = 30_000;

// `promise`, or a failure naming `what` once `ms` have passed without it.
export function withinTime(promise, what, ms = START_WAIT_MS) {
  let timer;
  const late = new Promise((_, fail) => {
    timer = setTimeout(() => fail(new Error(`waited ${ms / 1000} s for ${what}`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}
