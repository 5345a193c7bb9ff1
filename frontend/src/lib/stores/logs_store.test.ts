import { beforeEach, describe, expect, it, vi } from 'vitest';
import { backend } from '../testing/fake_backend';
import { pageStores } from '../testing/page_stores';
import { LogsStore } from './logs.svelte';

beforeEach(() => {
  localStorage.clear();
  backend.reset();
});

describe('logs', () => {
  it('starts closed on the console tab', () => {
    const page = pageStores();
    const logs = new LogsStore(page.navigation, page.errors);
    expect([logs.logsOpen, logs.logsTab]).toEqual([false, 'console']);
  });

  it('opens only with a project, reading both logs', async () => {
    backend
      .on('read_build_log', 'built')
      .fail('read_console_log', 'No console output yet — run the app on the simulator and interact with it.');
    const page = pageStores();
    const logs = new LogsStore(page.navigation, page.errors);
    logs.openLogs();
    expect(logs.logsOpen).toBe(false);
    page.navigation.openProject('a-1');
    logs.openLogs();
    expect(logs.logsOpen).toBe(true);
    await vi.waitFor(() => expect(logs.buildLog).toBe('built'));
    expect(logs.consoleLog).toBe('No console output yet — run the app and interact with it.');
  });

  it('a failed build log reads as the fixed text', async () => {
    backend.fail('read_build_log', 'anything');
    const page = pageStores();
    const logs = new LogsStore(page.navigation, page.errors);
    page.navigation.openProject('a-1');
    await logs.loadBuildLog();
    expect(logs.buildLog).toBe('No build log yet — run a build first.');
  });

  it('clear empties the shown tab at once and asks the backend; a refused clear shows the log again', async () => {
    const clears = backend.defer('clear_log');
    const page = pageStores();
    const logs = new LogsStore(page.navigation, page.errors);
    page.navigation.openProject('a-1');
    logs.buildLog = 'b';
    logs.consoleLog = 'c';
    logs.setLogsTab('build');
    const clearing = logs.clearLogs();
    expect([logs.buildLog, logs.consoleLog]).toEqual(['', 'c']);
    expect(backend.callsOf('clear_log')).toEqual([{ id: 'a-1', which: 'build' }]);
    backend.on('read_build_log', 'b');
    clears[0]!.reject('Permission denied: build.log');
    await clearing;
    expect(page.errors.message).toBe("Couldn't clear the build log: Permission denied: build.log");
    expect(logs.buildLog).toBe('b');
  });

  it('refresh and open follow the tab', async () => {
    backend.on('read_console_log', 'c2').on('open_build_log', null).fail('open_console_log', 'No console output yet');
    const page = pageStores();
    const logs = new LogsStore(page.navigation, page.errors);
    page.navigation.openProject('a-1');
    await logs.refreshLogs();
    await logs.openLogInEditor('build');
    await logs.openLogInEditor('console');
    expect(backend.calls.map((c) => c.cmd)).toEqual(['read_console_log', 'open_build_log', 'open_console_log']);
    expect(logs.consoleLog).toBe('c2');
  });
});
