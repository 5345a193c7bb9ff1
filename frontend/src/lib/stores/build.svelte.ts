// The conversation of every project at once: messages, runs, planning
// questions, live logs and suggestions, one record per project, so runs of
// several projects go on side by side whatever screen is shown.
//
// A record is replaced whole when it changes; the page reads it through
// `run(id)`, which redraws only the readers of that project.
import { SvelteMap } from 'svelte/reactivity';
import * as commands from '../commands';
import * as texts from '../texts';
import { messageOf } from '../bridge';
import { textOf, textOr, textsOf } from '../answers';
import { accountStore, type AccountStore } from './account.svelte';
import { agentStore, type AgentStore } from './agent.svelte';
import { deviceStore, type DeviceStore } from './device.svelte';
import { errorStore, type ErrorStore } from './error.svelte';
import { navigationStore, type NavigationStore } from './navigation.svelte';
import {
  SUGGEST_CONTEXT,
  appendLog,
  composerPlansFirst,
  errorAdvice,
  isGenerateResult,
  outcomeMessage,
  promptWithAnswers,
  readQuestions,
  usageLine,
} from '../conversation_rules';
import type { ChatMessage, ImageInput, MessageState, PlanQuestion } from '../types';

// What the page holds of one project's conversation.
export interface ProjectRun {
  // A run is in progress; guards every new run.
  building: boolean;
  // The composer's unsent text.
  prompt: string;
  // The status line: the last phase.
  status: string;
  // The live log, at most LOG_LIMIT characters.
  log: string;
  // The conversation, null until loaded or started.
  messages: ChatMessage[] | null;
  // Why the stored conversation could not be loaded; while set, nothing is
  // saved over it, so a damaged chat is never replaced by a shorter one.
  chatUnloaded: string | null;
  // Planning questions waiting for answers, and the prompt they belong to.
  plan: PlanQuestion[];
  pending: string | null;
  suggestions: string[];
  // When the current run started (clock ms), null when none is timed.
  started: number | null;
  // Stop was asked for the current run.
  stopping: boolean;
  // The run's last phase said how it ended (a ship or upload that
  // succeeded), so its end is not said again.
  endHeard: boolean;
}

const IDLE: Readonly<ProjectRun> = Object.freeze({
  building: false,
  prompt: '',
  status: '',
  log: '',
  messages: null,
  chatUnloaded: null,
  plan: [],
  pending: null,
  suggestions: [],
  started: null,
  stopping: false,
  endHeard: false,
});

export interface BuildDeps {
  navigation: NavigationStore;
  agent: AgentStore;
  device: DeviceStore;
  account: AccountStore;
  errors: ErrorStore;
  clock: () => number;
}

export interface NewMessage {
  role: 'user' | 'agent';
  text: string;
  log?: string | null;
  meta?: string | null;
  state?: MessageState;
}

// What a run's command came back with.
type Settled = { ok: true; value: unknown } | { ok: false; message: string };

export async function settle(call: () => Promise<unknown>): Promise<Settled> {
  try {
    return { ok: true, value: await call() };
  } catch (e) {
    return { ok: false, message: messageOf(e) };
  }
}

export class BuildStore {
  now = $state(0);

  #runs = new SvelteMap<string, Readonly<ProjectRun>>();
  // Projects whose chat is being asked for, so callers of one visit share it.
  // Not reactive: reading it must not make an effect depend on it.
  // eslint-disable-next-line svelte/prefer-svelte-reactivity -- bookkeeping, never shown
  #chatLoads = new Set<string>();
  #deps: BuildDeps;

  constructor(deps: BuildDeps) {
    this.#deps = deps;
    this.now = deps.clock();
  }

  tick(): void {
    this.now = this.#deps.clock();
  }

  // The project's record; an idle, empty one for a project never touched.
  run(id: string): Readonly<ProjectRun> {
    return this.#runs.get(id) ?? IDLE;
  }

  isBuilding(id: string): boolean {
    return this.run(id).building;
  }

  hasQuestions(id: string): boolean {
    return this.run(id).plan.length > 0;
  }

  setPrompt(id: string, text: string): void {
    this.update(id, { prompt: text });
  }

  async loadChat(id: string): Promise<void> {
    if (this.run(id).messages || this.#chatLoads.has(id)) return;
    this.#chatLoads.add(id);
    let answer: unknown;
    try {
      answer = await commands.load_chat(id);
    } catch (e) {
      const message = messageOf(e);
      this.update(id, { chatUnloaded: message });
      this.#deps.errors.report(message);
      return;
    } finally {
      this.#chatLoads.delete(id);
    }
    if (this.run(id).messages || !Array.isArray(answer)) return;
    this.update(id, { messages: readMessages(answer), chatUnloaded: null });
  }

  onProgress(id: unknown, kind: unknown, value: unknown): void {
    if (typeof id !== 'string' || typeof value !== 'string') return;
    if (kind === 'phase') this.update(id, { status: value });
    else if (kind === 'log') this.update(id, { log: appendLog(this.run(id).log, value) });
  }

  async submitHome(id: string, text: string, attachments: ImageInput[]): Promise<void> {
    const engine = this.#deps.agent.engine;
    if (!engine) return;
    this.addMessage(id, { role: 'user', text });
    if (attachments.length === 0) await this.#planningRun(engine, id, text);
    else await this.buildRun('build_app', engine, id, text, attachments);
  }

  async generate(attachments: ImageInput[]): Promise<void> {
    const id = this.#deps.navigation.project;
    const engine = this.#deps.agent.engine;
    if (!id || !engine || this.isBuilding(id) || this.hasQuestions(id)) return;
    const text = this.run(id).prompt;
    if (text.trim() === '' && attachments.length === 0) return;
    this.setPrompt(id, '');
    this.addMessage(id, { role: 'user', text });
    if (composerPlansFirst(text, attachments.length)) await this.#planningRun(engine, id, text);
    else await this.buildRun('build_app', engine, id, text, attachments);
  }

  async sendPlan(answers: string): Promise<void> {
    const id = this.#deps.navigation.project;
    // A repair may be running while the questions wait; one run at a time.
    if (!id || this.isBuilding(id)) return;
    const prompt = this.run(id).pending;
    if (prompt === null) return;
    this.update(id, { pending: null, plan: [] });
    const trimmed = answers.trim();
    this.addMessage(id, { role: 'user', text: trimmed || texts.GO_AHEAD });
    await this.buildRun('build_app', this.#deps.agent.engine, id, promptWithAnswers(prompt, trimmed), []);
  }

  async fix(): Promise<void> {
    const id = this.#deps.navigation.project;
    const engine = this.#deps.agent.engine;
    if (!id || !engine || this.isBuilding(id)) return;
    this.addMessage(id, { role: 'user', text: texts.FIX_REQUEST });
    const device = this.#deps.device.target;
    await this.#stepRun(id, texts.READING_ERRORS, () => commands.fix_build(engine, this.#model(), id, device));
    this.#afterRun(id);
  }

  applySuggestion(text: string): void {
    const id = this.#deps.navigation.project;
    if (!id) return;
    this.update(id, { prompt: text, suggestions: [] });
  }

  async rebuild(): Promise<void> {
    const id = this.#deps.navigation.project;
    if (!id || this.isBuilding(id) || this.hasQuestions(id)) return;
    this.addMessage(id, { role: 'user', text: texts.REBUILD_REQUEST });
    const device = this.#deps.device.target;
    await this.#stepRun(id, texts.COMPILING, () => commands.rebuild(id, device));
  }

  async stop(): Promise<void> {
    const id = this.#deps.navigation.project;
    if (!id || !this.isBuilding(id)) return;
    this.update(id, { stopping: true, status: texts.STOPPING });
    await commands.stop_build(id).catch(() => {});
  }

  // Cleaning adds nothing to the conversation; only a failure is shown.
  async cleanBuild(id: string): Promise<void> {
    try {
      await commands.clean_build(id);
    } catch (e) {
      this.#deps.errors.report(messageOf(e));
    }
  }

  #model(): string | null {
    return this.#deps.agent.model === '' ? null : this.#deps.agent.model;
  }

  // The steps below are shared with the Config and Ship stores.
  update(id: string, change: Partial<ProjectRun>): void {
    this.#runs.set(id, { ...this.run(id), ...change });
  }

  takeStop(id: string): boolean {
    const was = this.run(id).stopping;
    if (was) this.update(id, { stopping: false });
    return was;
  }

  #endRun(id: string): void {
    this.update(id, { status: '', log: '', building: false });
  }

  addMessage(id: string, m: NewMessage): void {
    const list = this.run(id).messages ?? [];
    const message: ChatMessage = {
      id: list.length,
      role: m.role,
      text: m.text,
      log: m.log ?? null,
      meta: m.meta ?? null,
      state: m.state ?? 'plain',
    };
    const next = [...list, message];
    this.update(id, { messages: next });
    const unloaded = this.run(id).chatUnloaded;
    if (unloaded !== null) {
      this.#deps.errors.report(unloaded);
      return;
    }
    void commands.save_chat(id, next).catch((e: unknown) => this.#deps.errors.report(messageOf(e)));
  }

  async #planningRun(engine: string, id: string, prompt: string): Promise<void> {
    this.update(id, { building: true, status: texts.PLANNING, endHeard: false });
    const answer = await settle(() => commands.plan_app(engine, this.#model(), id, prompt));
    this.#endRun(id);
    if (this.takeStop(id)) {
      this.addMessage(id, { role: 'agent', text: texts.BUILD_STOPPED });
      return;
    }
    const questions = answer.ok ? readQuestions(answer.value) : [];
    if (questions.length === 0) {
      await this.buildRun('build_app', engine, id, prompt, []);
      return;
    }
    this.update(id, { plan: questions, pending: prompt });
  }

  async buildRun(
    command: 'build_app' | 'integrate_app',
    engine: string,
    id: string,
    prompt: string,
    images: ImageInput[],
  ): Promise<void> {
    const device = this.#deps.device.target;
    // Plain copies: attachments may come from a component's reactive state.
    const plain = images.map(({ name, data }) => ({ name, data }));
    await this.#stepRun(id, texts.STARTING, () =>
      commands[command]({ engine, model: this.#model(), projectId: id, prompt, images: plain, device }),
    );
    this.#afterRun(id);
  }

  // Marks the project running, makes the call and finishes the run with its
  // elapsed time.
  async #stepRun(id: string, status: string, call: () => Promise<unknown>): Promise<void> {
    this.#deps.account.markDirty();
    this.update(id, { started: this.#deps.clock(), suggestions: [], building: true, status, endHeard: false });
    const result = await settle(call);
    const start = this.run(id).started;
    this.update(id, { started: null });
    this.#finish(id, result, start === null ? 0 : this.#deps.clock() - start);
  }

  #finish(id: string, result: Settled, elapsedMs: number): void {
    let text: string;
    let state: MessageState;
    let meta: string | null = null;
    let summary = '';
    if (this.takeStop(id)) {
      text = texts.BUILD_STOPPED;
      state = 'plain';
    } else if (!result.ok) {
      text = errorAdvice(result.message);
      state = 'failed';
    } else if (isGenerateResult(result.value)) {
      ({ text, state } = outcomeMessage(result.value, elapsedMs));
      const usage = result.value.usage;
      if (usage && typeof usage === 'object') meta = usageLine(usage);
      summary = textOf(result.value.agent_summary);
    } else {
      text = texts.UNREADABLE_RESULT;
      state = 'failed';
    }
    const log = this.run(id).log;
    this.addMessage(id, { role: 'agent', text, log: log.trim() === '' ? null : log, meta, state });
    this.#endRun(id);
    if (state === 'ok' && result.ok && isGenerateResult(result.value)) {
      void this.#suggest(id, summary !== '' ? summary : text);
    }
  }

  async #suggest(id: string, recent: string): Promise<void> {
    try {
      const list = await commands.suggest_next(id, recent.slice(0, SUGGEST_CONTEXT));
      if (Array.isArray(list)) {
        this.update(id, { suggestions: textsOf(list) });
      }
    } catch {
      // No suggestions then.
    }
  }

  // The cloud sync and, for a signed-in user, the code backup.
  #afterRun(id: string): void {
    void this.#deps.account.doSync();
    if (this.#deps.account.user)
      void commands.push_code(id).catch((e: unknown) => this.#deps.errors.report(messageOf(e)));
  }
}

// A stored conversation, keeping only messages the page can show.
function readMessages(list: unknown[]): ChatMessage[] {
  const out: ChatMessage[] = [];
  for (const value of list) {
    if (!value || typeof value !== 'object') continue;
    const m = value as Partial<ChatMessage>;
    if ((m.role !== 'user' && m.role !== 'agent') || typeof m.text !== 'string') continue;
    out.push({
      id: typeof m.id === 'number' ? m.id : out.length,
      role: m.role,
      text: m.text,
      log: textOr(m.log, null),
      meta: textOr(m.meta, null),
      state: m.state === 'ok' || m.state === 'failed' ? m.state : 'plain',
    });
  }
  return out;
}

export const buildStore = new BuildStore({
  navigation: navigationStore,
  agent: agentStore,
  device: deviceStore,
  account: accountStore,
  errors: errorStore,
  clock: () => Date.now(),
});
