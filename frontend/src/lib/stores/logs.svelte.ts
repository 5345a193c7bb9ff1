// The logs overlay: which log is shown and the text of each, for the
// project shown.
import * as commands from '../commands';
import * as texts from '../texts';
import { messageOf } from '../bridge';
import { textOr } from '../answers';
import { errorStore, type ErrorStore } from './error.svelte';
import { navigationStore, type NavigationStore } from './navigation.svelte';
import type { LogsTab } from '../types';

export class LogsStore {
  logsOpen = $state(false);
  logsTab = $state<LogsTab>('console');
  buildLog = $state<string | null>(null);
  consoleLog = $state<string | null>(null);

  #navigation: NavigationStore;
  #errors: ErrorStore;

  constructor(navigation: NavigationStore, errors: ErrorStore) {
    this.#navigation = navigation;
    this.#errors = errors;
  }

  setLogsTab(tab: LogsTab): void {
    this.logsTab = tab;
  }

  openLogs(): void {
    if (!this.#navigation.project) return;
    this.logsOpen = true;
    void this.loadBuildLog();
    void this.loadConsoleLog();
  }

  closeLogs(): void {
    this.logsOpen = false;
  }

  async loadBuildLog(): Promise<void> {
    const id = this.#navigation.project;
    if (!id) return;
    try {
      this.buildLog = textOr(await commands.read_build_log(id), texts.NO_BUILD_LOG);
    } catch {
      this.buildLog = texts.NO_BUILD_LOG;
    }
  }

  async loadConsoleLog(): Promise<void> {
    const id = this.#navigation.project;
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
    const id = this.#navigation.project;
    if (!id) return;
    const which = this.logsTab;
    if (which === 'console') this.consoleLog = '';
    else this.buildLog = '';
    try {
      await commands.clear_log(id, which);
    } catch (e) {
      // The log is still there: show it again rather than claim it was cleared.
      this.#errors.report(texts.logNotCleared(which, messageOf(e)));
      if (this.#navigation.project === id) await (which === 'console' ? this.loadConsoleLog() : this.loadBuildLog());
    }
  }

  async openLogInEditor(tab: LogsTab): Promise<void> {
    const id = this.#navigation.project;
    if (!id) return;
    await (tab === 'console' ? commands.open_console_log(id) : commands.open_build_log(id)).catch(() => {});
  }
}

export const logsStore = new LogsStore(navigationStore, errorStore);
