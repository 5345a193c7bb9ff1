// Debian's Chromium driven by playwright-core; never a downloaded browser.
import { chromium } from 'playwright-core';
import { mkdir } from 'node:fs/promises';
import { after } from 'node:test';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const CHROMIUM = '/usr/bin/chromium';

// Every browser window preloads its address bar's suggestion popups as pages
// of their own; nothing here has an address bar, and they cost more CPU per
// test than the page under test (about 2.5 of 5 CPU-seconds a context). Only
// the last --disable-features counts, so this one repeats playwright-core's
// own list (1.66.0), which it would otherwise replace.
const DISABLED_FEATURES = [
  'AvoidUnnecessaryBeforeUnloadCheckSync',
  'DestroyProfileOnBrowserClose',
  'HttpsUpgrades',
  'HttpsFirstBalancedModeAutoEnable',
  'LensOverlay',
  'MediaRouter',
  'PaintHolding',
  'SuppressFullscreenFromUnfocusedView',
  'ThirdPartyStoragePartitioning',
  'AvoidCorsURLLoaderRestartOnRedirect',
  'TcpPortRandomizationWin',
  'OptimizationHints',
  'NetworkTimeServiceQuerying',
  'AimEnabled',
  'PreconnectToSearch',
  'msForceBrowserSignIn',
  'msEdgeUpdateLaunchServicesPreferredVersion',
  'WebUIOmniboxPopup',
  'WebUIOmniboxAimPopup',
];

export const ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  `--disable-features=${DISABLED_FEATURES.join(',')}`,
];

const VIEWPORT = { width: 1180, height: 820 };

export const ARTIFACTS = resolve(dirname(fileURLToPath(import.meta.url)), '../artifacts');

// One Chromium per test file (node runs each file in its own process) and a
// fresh context per caller: a context shares no storage, cookies or
// permissions with another, and starts in a fraction of a browser's time.
// The browsers close after the file's last test.
const browsers = new Map();
after(async () => {
  for (const launched of browsers.values()) await (await launched.catch(() => null))?.close();
  browsers.clear();
});

function sharedBrowser(extraArgs) {
  const key = extraArgs.join('\n');
  if (!browsers.has(key))
    browsers.set(key, chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...ARGS, ...extraArgs] }));
  return browsers.get(key);
}

// A fresh browser context, in a browser started with `extraArgs` after the
// usual ones. Resolves to { context, close() }.
export async function launchBrowser({ extraArgs = [] } = {}) {
  const context = await (await sharedBrowser(extraArgs)).newContext({ viewport: VIEWPORT });
  return { context, close: () => context.close() };
}

export async function screenshot(page, name) {
  await mkdir(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
}
