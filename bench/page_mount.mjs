// Navigation to the Home screen visible in headless Chromium, the page
// served by tallox-headless, against a blank page from the echo server on
// the same kind of loopback connection; the loads alternate between the two.
//
//   node bench/page_mount.mjs BUILD_DIR [RUNS]        default 15 runs
//   -> runs=N page_ms=.. blank_ms=.. ratio=.. (medians)
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { launchBrowser } from '../e2e/lib/browser.mjs';
import { startHeadless } from '../e2e/lib/headless.mjs';

const [build, runsArg = '15'] = process.argv.slice(2);
const runs = Number(runsArg);
if (!build || !(runs > 0)) {
  console.error('usage: node bench/page_mount.mjs BUILD_DIR [RUNS]');
  process.exit(2);
}

async function startEcho() {
  const child = spawn(join(build, 'bench/echo_server'), ['--tcp-nodelay'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const [line] = await once(createInterface({ input: child.stdout }), 'line');
  return { url: line, stop: () => child.kill('SIGTERM') };
}

// Milliseconds from navigation to `selector` visible.
async function mount(page, url, selector) {
  await page.goto('about:blank');
  const start = performance.now();
  await page.goto(url);
  await page.locator(selector).waitFor({ state: 'visible' });
  return performance.now() - start;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const shell = await startHeadless(join(build, 'bin/tallox-headless'), { env: { SHELL: '/bin/true' } });
const echo = await startEcho();
const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  // Straight to Home, as a returning user sees it.
  await page.addInitScript(() => localStorage.setItem('tallox.onboarded', '1'));
  // One unmeasured load each fills the caches both sides start from.
  await mount(page, shell.url, '[data-testid="home"]');
  await mount(page, echo.url, '#home');
  const app = [];
  const blank = [];
  for (let i = 0; i < runs; i++) {
    app.push(await mount(page, shell.url, '[data-testid="home"]'));
    blank.push(await mount(page, echo.url, '#home'));
  }
  const a = median(app);
  const b = median(blank);
  console.log(`runs=${runs} page_ms=${a.toFixed(1)} blank_ms=${b.toFixed(1)} ratio=${(a / b).toFixed(2)}`);
} finally {
  await browser.close();
  echo.stop();
  await shell.stop();
}
