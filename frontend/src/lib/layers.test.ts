import { describe, expect, it } from 'vitest';

// lib/ (stores, bridge, shared rules, primitives) sits below the screens: the
// screens import it, never the other way round. A rule both need lives in lib/.

type Sources = Record<string, string>;

const IMPORT = /(?:\bimport|\bexport)\s[^'"]*?from\s*['"]([^'"]+)['"]|\bimport\s*\(?\s*['"]([^'"]+)['"]/g;

// Resolves `spec` against the folder of `file` (both relative to src/).
function resolve(file: string, spec: string): string {
  const parts = file.split('/').slice(0, -1);
  for (const part of spec.split('/')) {
    if (part === '..') parts.pop();
    else if (part !== '.') parts.push(part);
  }
  return parts.join('/');
}

// Every import in lib/ that reaches a screen or the page's root, as
// "file -> target".
function upwardImports(sources: Sources): string[] {
  const found: string[] = [];
  for (const [file, text] of Object.entries(sources)) {
    if (!file.startsWith('lib/')) continue;
    for (const match of text.matchAll(IMPORT)) {
      const spec = match[1] ?? match[2] ?? '';
      if (!spec.startsWith('.')) continue;
      const target = resolve(file, spec);
      if (target.startsWith('lib/')) continue;
      found.push(`${file} -> ${target}`);
    }
  }
  return found;
}

const SOURCES: Sources = Object.fromEntries(
  Object.entries(
    import.meta.glob<string>(['/src/**/*.ts', '/src/**/*.svelte'], { query: '?raw', import: 'default', eager: true }),
  ).map(([path, text]) => [path.replace(/^\/src\//, ''), text]),
);

describe('layers of the page', () => {
  it('finds the page sources', () => {
    expect(Object.keys(SOURCES)).toContain('lib/stores/build.svelte.ts');
    expect(Object.keys(SOURCES)).toContain('screens/build/DeviceBar.svelte');
  });

  it('lib/ imports nothing from the screens or the root', () => {
    expect(upwardImports(SOURCES)).toEqual([]);
  });

  it.each([
    {
      name: 'a store reaching a screen rule',
      file: 'lib/stores/x.svelte.ts',
      text: "import { a } from '../../screens/build/build_rules';",
      bad: true,
    },
    {
      name: 'a type-only import',
      file: 'lib/stores/x.svelte.ts',
      text: "import type { T } from '../../screens/home/naming';",
      bad: true,
    },
    { name: 'a re-export', file: 'lib/x.ts', text: "export { a } from '../screens/frame/frame_rules';", bad: true },
    {
      name: 'a dynamic import',
      file: 'lib/x.ts',
      text: "const m = await import('../screens/home/Home.svelte');",
      bad: true,
    },
    { name: 'the root component', file: 'lib/ui/X.svelte', text: "import App from '../../App.svelte';", bad: true },
    {
      name: 'a neighbour in lib',
      file: 'lib/stores/x.svelte.ts',
      text: "import * as texts from '../texts';",
      bad: false,
    },
    {
      name: 'a package',
      file: 'lib/stores/x.svelte.ts',
      text: "import { SvelteMap } from 'svelte/reactivity';",
      bad: false,
    },
    {
      name: 'a screen importing lib',
      file: 'screens/build/X.svelte',
      text: "import { navigationStore } from '../../lib/stores/navigation.svelte';",
      bad: false,
    },
  ])('$name', ({ file, text, bad }) => {
    expect(upwardImports({ [file]: text })).toHaveLength(bad ? 1 : 0);
  });
});
