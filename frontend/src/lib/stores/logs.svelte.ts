// The logs overlay: which log is shown and the text of each, for the
// project shown.
import * as commands from '../commands';
import * as texts from '../texts';
import { messageOf } from '../bridge';
import { textOr } from '../answers';
import { Failure } from '../ui/failure.svelte';
import { navigationStore, type NavigationStore } from './navigation.svelte';
import type { LogsTab } from '../types';

export class LogsStore {
  logsOpen = $state(false);
  logsTab = $state<LogsTab>('console');
  // Each log's text as last read, null before a read gave one.
  buildLog = $state<string | null>(null);
  consoleLog = $state<string | null>(null);
  // Why the last read of each log gave no text: the backend's words, whether
  // there is no log yet or the log could not be read.
  buildFailure = $state<string | null>(null);
  consoleFailure = $state<string | null>(null);
  // A new turn for each read that failed, so the same failure read again on
  // request is heard again; the console's polling repeats no failure.
  readTurn = $state(0);
  // What Clear, Copy or Open could not do, said in the overlay.
  note = new Failure();

  #navigation: NavigationStore;

  constructor(navigation: NavigationStore) {
    this.#navigation = navigation;
  }

  setLogsTab(tab: LogsTab): void {
    this.logsTab = tab;
    this.note.clear();
  }

  openLogs(): void {
    if (!this.#navigation.project) return;
    this.logsOpen = true;
    this.note.clear();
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
      this.buildLog = textOr(await commands.read_build_log(id), '');
      this.buildFailure = null;
    } catch (e) {
      this.buildLog = null;
      this.buildFailure = messageOf(e);
      this.readTurn += 1;
    }
  }

  // `polled`: a read the overlay repeats on its own, which says a failure
  // again only when its words change.
  async loadConsoleLog(polled = false): Promise<void> {
    const id = this.#navigation.project;
    if (!id) return;
    try {
      this.consoleLog = textOr(await commands.read_console_log(id), '');
      this.consoleFailure = null;
    } catch (e) {
      const message = messageOf(e);
      const repeated = polled && this.consoleFailure === message;
      this.consoleLog = null;
      this.consoleFailure = message;
      if (!repeated) this.readTurn += 1;
    }
  }

  refreshLogs(): Promise<void> {
    return this.logsTab === 'console' ? this.loadConsoleLog() : this.loadBuildLog();
  }

  async clearLogs(): Promise<void> {
    const id = this.#navigation.project;
    if (!id) return;
    const which = this.logsTab;
    const before = which === 'console' ? this.consoleLog : this.buildLog;
    this.note.clear();
    if (which === 'console') this.consoleLog = '';
    else this.buildLog = '';
    try {
      await commands.clear_log(id, which);
    } catch (e) {
      // The log is still there: show it again rather than claim it was cleared.
      if (this.#navigation.project !== id) return;
      this.note.say(texts.logNotCleared(which, messageOf(e)));
      if (which === 'console' && this.consoleLog === '') this.consoleLog = before;
      if (which === 'build' && this.buildLog === '') this.buildLog = before;
    }
  }

  // The text shown can be copied only when it is a log, never a placeholder.
  async copy(text: string | null): Promise<void> {
    this.note.clear();
    if (text === null) {
      this.note.say(texts.NOTHING_TO_COPY);
      return;
    }
    await navigator.clipboard?.writeText(text).catch(() => {});
  }

  async openLogInEditor(tab: LogsTab): Promise<void> {
    const id = this.#navigation.project;
    if (!id) return;
    this.note.clear();
    try {
      await (tab === 'console' ? commands.open_console_log(id) : commands.open_build_log(id));
    } catch (e) {
      if (this.#navigation.project === id) this.note.say(texts.logNotOpened(messageOf(e)));
    }
  }
}

export const logsStore = new LogsStore(navigationStore);
