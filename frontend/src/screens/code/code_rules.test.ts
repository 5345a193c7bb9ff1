import { expect, it } from 'vitest';
import { canSave, toNodes } from './code_rules';

it.each([
  { state: { selected: 'a.swift', editable: true, modified: true, saving: false }, want: true },
  { state: { selected: 'a.swift', editable: true, modified: false, saving: false }, want: false },
  { state: { selected: 'a.swift', editable: true, modified: true, saving: true }, want: false },
  { state: { selected: 'big.bin', editable: false, modified: true, saving: false }, want: false },
  { state: { selected: null, editable: true, modified: true, saving: false }, want: false },
])('save with $state: $want', ({ state, want }) => {
  expect(canSave(state)).toBe(want);
});

it('reads the tree and skips damaged nodes', () => {
  expect(
    toNodes([
      {
        name: 'App',
        path: 'App',
        is_dir: true,
        children: [{ name: 'a.swift', path: 'App/a.swift', is_dir: false, children: [] }, { path: 'nameless' }],
      },
      null,
      { name: 'README.md', path: 'README.md' },
    ]),
  ).toEqual([
    {
      name: 'App',
      path: 'App',
      is_dir: true,
      children: [{ name: 'a.swift', path: 'App/a.swift', is_dir: false, children: [] }],
    },
    { name: 'README.md', path: 'README.md', is_dir: false, children: [] },
  ]);
});
