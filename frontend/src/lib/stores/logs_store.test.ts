import { beforeEach, describe, expect, it } from 'vitest';
import { backend, settled } from '../testing/fake_backend';
import { pageStores } from '../testing/page_stores';
import { LogsStore } from './logs.svelte';

beforeEach(() => {
  localStorage.clear();
  backend.reset();
});

function opened() {
  const page = pageStores();
  const logs = new LogsStore(page.navigation);
  page.navigation.openProject('a-1');
  return { page, logs };
}

describe('logs', () => {
  it('starts closed on the console tab', () => {
    const page = pageStores();
    const logs = new LogsStore(page.navigation);
    expect([logs.logsOpen, logs.logsTab]).toEqual([false, 'console']);
  });

  it('opens only with a project, reading both logs', async () => {
    backend
      .on('read_build_log', 'built')
      .fail('read_console_log', 'No console output yet — run the app on the simulator and interact with it.');
    const page = pageStores();
    const logs = new LogsStore(page.navigation);
    logs.openLogs();
    expect(logs.logsOpen).toBe(false);
    page.navigation.openProject('a-1');
    logs.openLogs();
    expect(logs.logsOpen).toBe(true);
    await settled();
    expect([logs.buildLog, logs.buildFailure]).toEqual(['built', null]);
    expect([logs.consoleLog, logs.consoleFailure]).toEqual([
      null,
      'No console output yet — run the app on the simulator and interact with it.',
    ]);
  });

  it('a build log that cannot be read keeps the backend words, each read a new turn', async () => {
    const why = "Couldn't read build.log: it is not a regular file.";
    backend.fail('read_build_log', why).on('read_console_log', 'c');
    const { logs } = opened();
    await logs.loadBuildLog();
    const first = logs.readTurn;
    expect([logs.buildLog, logs.buildFailure]).toEqual([null, why]);
    await logs.refreshLogs();
    expect(logs.readTurn).toBe(first);
    logs.setLogsTab('build');
    await logs.refreshLogs();
    expect(logs.readTurn).toBe(first + 1);
  });

  it('the console polled says a failure again only in new words', async () => {
    backend.fail('read_console_log', 'Permission denied');
    const { logs } = opened();
    await logs.loadConsoleLog(true);
    await logs.loadConsoleLog(true);
    expect(logs.readTurn).toBe(1);
    backend.fail('read_console_log', 'Input/output error');
    await logs.loadConsoleLog(true);
    expect(logs.readTurn).toBe(2);
    await logs.loadConsoleLog();
    expect(logs.readTurn).toBe(3);
  });

  it('clear empties the shown tab at once; a refused clear says so and shows the log it had', async () => {
    const clears = backend.defer('clear_log');
    const { logs, page } = opened();
    logs.buildLog = 'b';
    logs.consoleLog = 'c';
    logs.setLogsTab('build');
    const clearing = logs.clearLogs();
    expect([logs.buildLog, logs.consoleLog]).toEqual(['', 'c']);
    expect(backend.callsOf('clear_log')).toEqual([{ id: 'a-1', which: 'build' }]);
    clears[0]!.reject('Permission denied: build.log');
    await clearing;
    expect(logs.note.text).toBe("Couldn't clear the build log: Permission denied: build.log");
    expect(page.errors.message).toBe(null);
    expect(logs.buildLog).toBe('b');
    expect(backend.callsOf('read_build_log')).toEqual([]);
  });

  it('copies a log, never a placeholder', async () => {
    const { logs } = opened();
    await logs.copy(null);
    expect(logs.note.text).toBe('There is no log to copy yet.');
    const turn = logs.note.turn;
    await logs.copy(null);
    expect(logs.note.turn).toBe(turn + 1);
  });

  it('refresh and open follow the tab; an open that fails says why', async () => {
    backend.on('read_console_log', 'c2').on('open_build_log', null).fail('open_console_log', 'No console output yet');
    const { logs } = opened();
    await logs.refreshLogs();
    await logs.openLogInEditor('build');
    expect(logs.note.text).toBe('');
    await logs.openLogInEditor('console');
    expect(backend.calls.map((c) => c.cmd)).toEqual(['read_console_log', 'open_build_log', 'open_console_log']);
    expect(logs.consoleLog).toBe('c2');
    expect(logs.note.text).toBe("Couldn't open the log: No console output yet");
  });
});
