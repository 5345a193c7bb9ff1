/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import tailwindcss from '@tailwindcss/vite';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = dirname(fileURLToPath(import.meta.url));

// Fixed asset paths the page and the shells rely on, and where each comes from.
const FONTS: Record<string, string> = {
  'fonts/Geist-Variable.woff2': '@fontsource-variable/geist/files/geist-latin-wght-normal.woff2',
  'fonts/GeistMono-Variable.woff2': '@fontsource-variable/geist-mono/files/geist-mono-latin-wght-normal.woff2',
  'fonts/InstrumentSerif-Regular.woff2': '@fontsource/instrument-serif/files/instrument-serif-latin-400-normal.woff2',
};

// The three renderings of marks/mark.svg (drawn on a 1024 grid).
const MARKS: Record<string, (mark: string) => string> = {
  // The mark alone on transparency; the page uses it as a mask.
  'tallox-logo-sf.png': (mark) => `<g fill="#f2f2f2">${mark}</g>`,
  // The mark on a full dark square.
  'tallox-logo.png': (mark) =>
    `<rect width="1024" height="1024" fill="#0c0c0c"/>` +
    `<g fill="#f2f2f2" transform="translate(153.6 153.6) scale(0.7)">${mark}</g>`,
  // The app icon: a dark rounded square inside a transparent margin.
  'tallox-icon.png': (mark) =>
    `<rect x="100" y="100" width="824" height="824" rx="185" fill="#161616"/>` +
    `<g fill="#d9d9d9" transform="translate(235.5 235.5) scale(0.54)">${mark}</g>`,
};

function markShapes(): string {
  const svg = readFileSync(join(root, 'marks/mark.svg'), 'utf8');
  const inner = /<svg[^>]*>([\s\S]*)<\/svg>/.exec(svg);
  if (!inner) throw new Error('marks/mark.svg has no <svg> element');
  return inner[1];
}

function renderPng(body: string, out: string): void {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1024 1024" width="1024" height="1024">${body}</svg>`;
  try {
    execFileSync('rsvg-convert', ['--width', '1024', '--height', '1024', '--format', 'png', '--output', out], {
      input: svg,
    });
  } catch (e) {
    throw new Error(`rsvg-convert (from librsvg2-bin) could not render ${out}: ${(e as Error).message}`, {
      cause: e,
    });
  }
}

// Copies the fonts and renders the marks into a generated public folder, so
// every file keeps its fixed, unhashed path in dist and in the dev server.
function talloxStatic(): Plugin {
  const out = join(root, 'node_modules/.tallox-public');
  return {
    name: 'tallox-static',
    config() {
      if (process.env.VITEST) return;
      rmSync(out, { recursive: true, force: true });
      mkdirSync(join(out, 'fonts'), { recursive: true });
      for (const [path, source] of Object.entries(FONTS)) {
        copyFileSync(join(root, 'node_modules', source), join(out, path));
      }
      const mark = markShapes();
      for (const [path, compose] of Object.entries(MARKS)) renderPng(compose(mark), join(out, path));
      return { publicDir: out };
    },
  };
}

export default defineConfig({
  plugins: [talloxStatic(), tailwindcss(), svelte()],
  build: { outDir: 'dist', emptyOutDir: true, assetsInlineLimit: 0 },
  server: { port: 1420, strictPort: true },
  // Components mount in tests as in the page: Svelte's browser build.
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
  },
});
