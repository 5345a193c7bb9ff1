// A project's Code tab against tallox-headless: the workspace's tree as the
// backend lists it, a file edited and saved to disk, and a save that fails.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { screenshot } from '../lib/browser.mjs';
import { startStack } from '../lib/stack.mjs';

describe('Code against the backend', () => {
  let stack = null;
  let workspace = null;
  before(async () => {
    stack = await startStack({
      prepare: async ({ call, home }) => {
        const project = await call('create_project', { name: 'Tide Notes' });
        workspace = join(home, 'data/com.norvadyn.tallox/projects', project.id, 'workspace');
      },
    });
  });
  after(async () => {
    await stack?.close();
  });

  const editorValue = (page) => page.getByTestId('editor').inputValue();

  async function openFile(code, name) {
    await code.getByRole('button', { name, exact: true }).click();
    await code.getByTestId('code-path').filter({ hasText: name }).waitFor();
  }

  test('browse, edit and save: the file on disk changes and the mark goes', async () => {
    // The agent's notes stay out of the tree; a binary file opens read-only.
    await writeFile(join(workspace, 'CLAUDE.md'), '# notes for the agent\n');
    await writeFile(join(workspace, 'TalloxApp/Sound.caf'), Buffer.from([0xff, 0xfe, 0x00, 0x80, 0xc3]));
    const { page } = stack;
    await page.getByTestId('sidebar').getByRole('button', { name: 'Tide Notes' }).click();
    await page.getByRole('tab', { name: 'Code' }).click();
    const code = page.getByTestId('code');
    const tree = page.getByTestId('code-tree');
    await tree.getByRole('button', { name: 'ContentView.swift' }).waitFor();
    assert.equal(await tree.getByRole('button', { name: 'CLAUDE.md' }).count(), 0);

    await openFile(code, 'Sound.caf');
    await page.waitForFunction(
      () => document.querySelector('[data-testid=editor]')?.value === "Binary file — can't preview.",
    );
    assert.equal(await page.getByTestId('editor').getAttribute('readonly'), '');

    const file = join(workspace, 'TalloxApp/ContentView.swift');
    const original = await readFile(file, 'utf8');
    await openFile(code, 'ContentView.swift');
    await page.waitForFunction((text) => document.querySelector('[data-testid=editor]')?.value === text, original);
    const edited = `// Tide Notes: the first screen\n${original}`;
    await page.getByTestId('editor').fill(edited);
    await code.getByTestId('modified').waitFor();
    await code.getByRole('button', { name: 'Save' }).click();
    await code.getByTestId('modified').waitFor({ state: 'detached' });
    assert.equal(await readFile(file, 'utf8'), edited);
    await screenshot(page, 'stack-code');

    // Opened again, the file reads as saved.
    await openFile(code, 'TalloxApp.swift');
    await openFile(code, 'ContentView.swift');
    await page.waitForFunction((text) => document.querySelector('[data-testid=editor]')?.value === text, edited);
  });

  test("a save into a folder that was removed keeps the mark and shows the system's reason", async () => {
    const { page } = stack;
    const code = page.getByTestId('code');
    await openFile(code, 'PrimaryButton.swift');
    await page.waitForFunction(() => document.querySelector('[data-testid=editor]')?.value.includes('struct'));
    await rm(join(workspace, 'TalloxApp/Views/Components'), { recursive: true });

    await page.getByTestId('editor').fill('struct PrimaryButton {}\n');
    await code.getByRole('button', { name: 'Save' }).click();
    await code.getByTestId('save-error').filter({ hasText: 'No such file or directory' }).waitFor();
    await code.getByTestId('modified').waitFor();
    assert.equal(await code.getByRole('button', { name: 'Save' }).isDisabled(), false);
    assert.equal(await editorValue(page), 'struct PrimaryButton {}\n');
    await screenshot(page, 'stack-code-failed-save');
  });
});
