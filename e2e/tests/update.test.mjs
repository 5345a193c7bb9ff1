// The self-update through the real backend: an installed copy of the test
// loopback shell finds a signed release on the fake endpoint, installs it,
// and the page offers Restart.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmod, cp, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { buildDir, headlessTestBinary, startHeadless, withinTime } from '../lib/headless.mjs';
import { launchBrowser } from '../lib/browser.mjs';

const sourceDir = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const TARGET = process.arch === 'arm64' ? 'linux-aarch64' : 'linux-x86_64';
const marker = (version) => `{"identifier": "com.norvadyn.tallox", "version": "${version}", "target": "${TARGET}"}\n`;

async function startFake(config) {
  const child = spawn(join(buildDir(), 'fakes/bin/fake_update'), [config], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await withinTime(
    new Promise((done) => createInterface({ input: child.stdout }).once('line', done)),
    'the port fake_update prints',
  ).catch((error) => {
    child.kill('SIGKILL');
    throw error;
  });
  return { base: `http://127.0.0.1:${port}`, stop: () => child.kill('SIGKILL') };
}

describe('self-update', () => {
  let dir, fake, shell, browser;

  before(async () => {
    dir = await mkdtemp(join(tmpdir(), 'tallox-update-'));
    const installed = join(dir, 'apps/Tallox');
    await mkdir(join(installed, 'bin'), { recursive: true });
    await cp(headlessTestBinary(), join(installed, 'bin/tallox'));
    await chmod(join(installed, 'bin/tallox'), 0o755);
    await cp(join(buildDir(), 'Resources'), join(installed, 'Resources'), { recursive: true });
    await writeFile(join(installed, 'tallox-bundle.json'), marker('0.1.53'));

    execFileSync('minisign', ['-G', '-W', '-p', join(dir, 'key.pub'), '-s', join(dir, 'key.sec')], { stdio: 'ignore' });
    const name = `tallox-0.1.54-${TARGET}.zip`;
    execFileSync(
      join(sourceDir, 'tools/make_release'),
      [
        '--version',
        '0.1.54',
        '--target',
        TARGET,
        '--binary',
        headlessTestBinary(),
        '--resources',
        join(buildDir(), 'Resources'),
        '--key',
        join(dir, 'key.sec'),
        '--url',
        `{base}/packages/${name}`,
        '--out',
        join(dir, 'release'),
      ],
      { stdio: 'ignore' },
    );
    const config = join(dir, 'fake.json');
    await writeFile(
      config,
      JSON.stringify({
        // The release document, held until the page listens; then the
        // fake's own answer: nothing newer.
        scripts: { update: [{ hold: true, raw: await readFile(join(dir, 'release/release.json'), 'utf8') }, null] },
        packages: { [name]: { file: join(dir, 'release', name) } },
      }),
    );
    fake = await startFake(config);
    const pubkey = (await readFile(join(dir, 'key.pub'), 'utf8')).split('\n')[1];
    shell = await startHeadless(join(installed, 'bin/tallox'), {
      env: { TALLOX_TEST_UPDATE_ENDPOINT: `${fake.base}/api/update`, TALLOX_TEST_UPDATE_PUBKEY: pubkey },
    });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await shell?.stop();
    fake?.stop();
    await rm(dir, { recursive: true, force: true });
  });

  test('the banner offers Restart once the new release is installed', async () => {
    const page = await browser.context.newPage();
    await page.addInitScript(() => localStorage.setItem('tallox.onboarded', '1'));
    // The page's event stream is open before the endpoint answers.
    const listening = page.waitForResponse((res) => new URL(res.url()).pathname === '/__events');
    await page.goto(shell.url);
    await page.getByTestId('home').waitFor();
    await listening;
    await fetch(`${fake.base}/__release`, { method: 'POST' });
    const banner = page.getByTestId('update-banner');
    await banner.getByText('Update ready').waitFor({ timeout: 60_000 });
    assert.equal(await banner.getByText('tallox 0.1.54 is installed — restart to use it.').count(), 1);
    assert.equal(await banner.getByRole('button', { name: 'Restart' }).count(), 1);
    assert.equal(await readFile(join(dir, 'apps/Tallox/tallox-bundle.json'), 'utf8'), marker('0.1.54'));
  });
});
