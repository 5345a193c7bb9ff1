// The logs overlay: which log is shown and the text of each, for the
// project shown.
import * as commands from '../commands';
import * as texts from '../texts';
import { messageOf } from '../bridge';
import { textOr } from '../answers';
import { appStore, type AppStore } from './app.svelte';
import type { LogsTab } from '../types';

export class LogsStore {
  logsOpen = $state(false);
  logsTab = $state<LogsTab>('console');
  buildLog = $state<string | null>(null);
  consoleLog = $state<string | null>(null);

  #app: AppStore;

  constructor(app: AppStore) {
    this.#app = app;
  }

  setLogsTab(tab: LogsTab): void {
    this.logsTab = tab;
  }

  openLogs(): void {
    if (!this.#app.project) return;
    this.logsOpen = true;
    void this.loadBuildLog();
    void this.loadConsoleLog();
  }

  closeLogs(): void {
    this.logsOpen = false;
  }

  async loadBuildLog(): Promise<void> {
    const id = this.#app.project;
    if (!id) return;
    try {
      this.buildLog = textOr(await commands.read_build_log(id), texts.NO_BUILD_LOG);
    } catch {
      this.buildLog = texts.NO_BUILD_LOG;
    }
  }

  async loadConsoleLog(): Promise<void> {
    const id = this.#app.project;
    if (!id) return;
    try {
      this.consoleLog = textOr(await commands.read_console_log(id), texts.NO_CONSOLE_LOG);
    } catch {
      this.consoleLog = texts.NO_CONSOLE_LOG;
    }
  }

  refreshLogs(): Promise<void> {
    return this.logsTab === 'console' ? this.loadConsoleLog() : this.loadBuildLog();
  }

  async clearLogs(): Promise<void> {
    const id = this.#app.project;
    if (!id) return;
    const which = this.logsTab;
    if (which === 'console') this.consoleLog = '';
    else this.buildLog = '';
    try {
      await commands.clear_log(id, which);
    } catch (e) {
      // The log is still there: show it again rather than claim it was cleared.
      this.#app.reportError(messageOf(e));
      if (this.#app.project === id) await (which === 'console' ? this.loadConsoleLog() : this.loadBuildLog());
    }
  }

  async openLogInEditor(tab: LogsTab): Promise<void> {
    const id = this.#app.project;
    if (!id) return;
    await (tab === 'console' ? commands.open_console_log(id) : commands.open_build_log(id)).catch(() => {});
  }
}

export const logsStore = new LogsStore(appStore);
