import { beforeEach, describe, expect, it } from 'vitest';
import { backend, notAvailable, settled } from '../testing/fake_backend';
import { chatReaders, succeeded } from '../testing/build_results';
import { pageStores, type PageStores } from '../testing/page_stores';
import { BuildStore } from './build.svelte';
import type { ChatMessage } from '../types';

let page: PageStores;
let store: BuildStore;
let time: number;

const P = 'notes-1';

const { chat, texts, last } = chatReaders(() => store, P);

beforeEach(() => {
  localStorage.clear();
  backend.reset();
  backend.on('save_chat', null).on('sync', {}).on('list_projects', []).on('stop_build', null);
  time = 1_000_000;
  page = pageStores();
  page.agent.engine = 'claude-code';
  page.navigation.openProject(P);
  store = new BuildStore({
    ...page,
    clock: () => time,
  });
});

describe('messages', () => {
  it('numbers messages by position and saves the whole list after each', async () => {
    backend.on('build_app', succeeded()).on('suggest_next', ['Add search']);
    store.setPrompt(P, 'a short change');
    await store.generate([]);
    await settled();

    expect(chat().map((m) => [m.id, m.role])).toEqual([
      [0, 'user'],
      [1, 'agent'],
    ]);
    const saves = backend.callsOf('save_chat');
    expect(saves.map((a) => (a.messages as ChatMessage[]).length)).toEqual([1, 2]);
    expect(saves[1]).toEqual({ projectId: P, messages: chat() });
    expect(chat()[0]).toEqual({ id: 0, role: 'user', text: 'a short change', log: null, meta: null, state: 'plain' });
  });

  it('shows a failing save through the toast and goes on', async () => {
    backend.fail('save_chat', 'disk full').on('build_app', succeeded());
    store.setPrompt(P, 'go');
    await store.generate([]);
    await settled();
    expect(texts()).toHaveLength(2);
    expect(page.errors.message).toBe('disk full');
  });
});

describe('loadChat', () => {
  it('loads once and keeps only showable messages', async () => {
    backend.on('load_chat', [
      { id: 0, role: 'user', text: 'hi', log: null, meta: null, state: 'plain' },
      { id: 1, role: 'agent', text: 'done', log: 'out', meta: '1 turn', state: 'ok' },
      { role: 'robot', text: 'x' },
      'junk',
    ]);
    await store.loadChat(P);
    await store.loadChat(P);
    expect(backend.callsOf('load_chat')).toEqual([{ projectId: P }]);
    expect(texts()).toEqual(['hi', 'done']);
    expect(chat()[1]).toMatchObject({ log: 'out', meta: '1 turn', state: 'ok' });
  });

  it('drops an answer that arrives after the conversation started', async () => {
    const [load] = [backend.defer('load_chat')];
    backend.on('build_app', succeeded());
    const loading = store.loadChat(P);
    store.setPrompt(P, 'go');
    const running = store.generate([]);
    load[0]!.resolve([{ id: 0, role: 'user', text: 'old', log: null, meta: null, state: 'plain' }]);
    await loading;
    await running;
    expect(texts()[0]).toBe('go');
  });

  it('shows a failed load and never saves over the chat it could not load', async () => {
    backend.fail('load_chat', "Couldn't read chat.json: bad json. It was left as it is.").on('build_app', succeeded());
    await store.loadChat(P);
    expect(store.run(P).messages).toBeNull();
    expect(page.errors.message).toBe("Couldn't read chat.json: bad json. It was left as it is.");
    page.errors.clear();
    store.setPrompt(P, 'go');
    await store.generate([]);
    await settled();
    expect(texts()).toHaveLength(2);
    expect(backend.callsOf('save_chat')).toEqual([]);
    expect(page.errors.message).toBe("Couldn't read chat.json: bad json. It was left as it is.");
  });

  it('asks once while a load is in flight, and again after it failed', async () => {
    const held = backend.defer('load_chat');
    const first = store.loadChat(P);
    void store.loadChat(P);
    await settled();
    expect(backend.callsOf('load_chat')).toHaveLength(1);
    held[0]!.reject('bad json');
    await first;
    expect(page.errors.message).toBe('bad json');
    void store.loadChat(P);
    await settled();
    expect(backend.callsOf('load_chat')).toHaveLength(2);
  });

  it('saves again once a later load succeeds', async () => {
    backend.fail('load_chat', 'bad json');
    await store.loadChat(P);
    backend.on('load_chat', []).on('build_app', succeeded());
    await store.loadChat(P);
    store.setPrompt(P, 'go');
    await store.generate([]);
    await settled();
    expect(backend.callsOf('save_chat')).toHaveLength(2);
  });
});

describe('progress', () => {
  it('sets the phase, appends log lines and ignores other kinds and shapes', () => {
    store.onProgress(P, 'phase', 'Writing your app…');
    store.onProgress(P, 'log', 'one\ntwo');
    store.onProgress(P, 'log', 'three');
    store.onProgress(P, 'other', 'x');
    store.onProgress(undefined, 'log', 'x');
    store.onProgress(P, 'log', { n: 1 });
    store.onProgress('other-2', 'log', 'elsewhere');
    expect(store.run(P).status).toBe('Writing your app…');
    expect(store.run(P).log).toBe('one\ntwo\nthree\n');
    expect(store.run('other-2').log).toBe('elsewhere\n');
  });
});

describe('Home requests', () => {
  it('plans first without images, then waits for answers', async () => {
    const plan = backend.defer('plan_app');
    const running = store.submitHome(P, 'A habit tracker', []);
    expect(store.isBuilding(P)).toBe(true);
    expect(store.run(P).status).toBe('Planning…');
    store.onProgress(P, 'log', 'thinking');
    plan[0]!.resolve([{ question: 'Reminders?', options: ['Yes', 'No'] }]);
    await running;

    expect(backend.callsOf('plan_app')).toEqual([
      { engine: 'claude-code', model: null, projectId: P, prompt: 'A habit tracker' },
    ]);
    expect(store.isBuilding(P)).toBe(false);
    expect(store.run(P).status).toBe('');
    expect(store.run(P).log).toBe('');
    expect(store.run(P).plan).toEqual([{ question: 'Reminders?', options: ['Yes', 'No'] }]);
    expect(store.run(P).pending).toBe('A habit tracker');
    expect(backend.callsOf('build_app')).toEqual([]);
  });

  it('builds at once with images, sending them and the model', async () => {
    page.agent.setModel('sonnet');
    page.device.setTarget('PHONE-1');
    backend.on('build_app', succeeded());
    const images = [{ name: 'a.png', data: 'data:image/png;base64,AAAA' }];
    await store.submitHome(P, 'Like this', images);
    expect(backend.callsOf('plan_app')).toEqual([]);
    expect(backend.callsOf('build_app')).toEqual([
      { engine: 'claude-code', model: 'sonnet', projectId: P, prompt: 'Like this', images, device: 'PHONE-1' },
    ]);
  });

  it.each([
    { name: 'no questions', plan: (b: typeof backend) => b.on('plan_app', []) },
    { name: 'a failed plan', plan: (b: typeof backend) => b.fail('plan_app', 'agent crashed') },
  ])('builds the prompt alone after $name', async ({ plan }) => {
    plan(backend);
    backend.on('build_app', succeeded());
    await store.submitHome(P, 'A timer', []);
    expect(backend.callsOf('build_app').map((a) => a.prompt)).toEqual(['A timer']);
    expect(texts()).toEqual([
      'A timer',
      "Added a notes list.\n\nBuilt & launched in 0.0s — it's running in the Simulator.",
    ]);
  });

  it('does nothing without an agent', async () => {
    page.agent.engine = '';
    await store.submitHome(P, 'A timer', []);
    expect(backend.calls).toEqual([]);
    expect(store.run(P).messages).toBeNull();
  });

  it('Stop during planning ends with "Build stopped." and no build', async () => {
    const plan = backend.defer('plan_app');
    const running = store.submitHome(P, 'A timer', []);
    await store.stop();
    expect(store.run(P).status).toBe('Stopping…');
    expect(backend.callsOf('stop_build')).toEqual([{ projectId: P }]);
    plan[0]!.reject('stopped');
    await running;
    expect(last()).toMatchObject({ role: 'agent', text: 'Build stopped.', state: 'plain', log: null, meta: null });
    expect(backend.callsOf('build_app')).toEqual([]);
    expect(store.run(P).stopping).toBe(false);
  });
});

describe('answers', () => {
  async function waitWithQuestions() {
    backend.on('plan_app', [{ question: 'Q?', options: [] }]);
    await store.submitHome(P, 'A timer', []);
  }

  it.each([
    { answers: '- Q?: Pomodoro\n', message: '- Q?: Pomodoro', prompt: 'A timer\n\nThe user answered:\n- Q?: Pomodoro' },
    { answers: '  ', message: 'Go ahead — build it.', prompt: 'A timer' },
  ])('sends "$answers"', async ({ answers, message, prompt }) => {
    await waitWithQuestions();
    backend.on('build_app', succeeded());
    await store.sendPlan(answers);
    expect(texts().slice(1, 2)).toEqual([message]);
    expect(backend.callsOf('build_app').map((a) => [a.prompt, a.images])).toEqual([[prompt, []]]);
    expect(store.run(P).plan).toEqual([]);
    expect(store.run(P).pending).toBeNull();
  });

  it('does nothing without a pending prompt', async () => {
    await store.sendPlan('x');
    expect(backend.calls).toEqual([]);
  });

  it('blocks the composer and Rebuild but not a repair', async () => {
    await waitWithQuestions();
    store.setPrompt(P, 'more');
    await store.generate([]);
    await store.rebuild();
    expect(backend.callsOf('build_app')).toEqual([]);
    expect(backend.callsOf('rebuild')).toEqual([]);

    const fixes = backend.defer('fix_build');
    const fixing = store.fix();
    expect(backend.callsOf('fix_build')).toHaveLength(1);
    // Answers sent while the repair runs wait for it.
    await store.sendPlan('- Q?: yes');
    expect(store.run(P).pending).toBe('A timer');
    fixes[0]!.resolve(succeeded());
    await fixing;
  });
});

describe('composer', () => {
  const words = (n: number) => Array.from({ length: n }, () => 'word').join(' ');

  it.each([
    { name: '25 words build', text: words(25), images: 0, command: 'build_app' },
    { name: '26 words plan', text: words(26), images: 0, command: 'plan_app' },
    { name: '26 words with an image build', text: words(26), images: 1, command: 'build_app' },
  ])('$name', async ({ text, images, command }) => {
    backend.on('build_app', succeeded()).on('plan_app', [{ question: 'Q?', options: [] }]);
    store.setPrompt(P, text);
    await store.generate(Array.from({ length: images }, () => ({ name: 'i.png', data: 'data:image/png;base64,' })));
    expect(backend.calls.find((c) => c.cmd === 'build_app' || c.cmd === 'plan_app')?.cmd).toBe(command);
  });

  it('keeps the typed text untrimmed in the message and clears the composer', async () => {
    backend.on('build_app', succeeded());
    store.setPrompt(P, '  add a tab \n');
    await store.generate([]);
    expect(texts()[0]).toBe('  add a tab \n');
    expect(store.run(P).prompt).toBe('');
  });

  it.each([
    { name: 'blank text and no images', setup: () => store.setPrompt(P, '  ') },
    { name: 'no open project', setup: () => (page.navigation.project = '') },
    { name: 'no agent', setup: () => (page.agent.engine = '') },
  ])('sends nothing with $name', async ({ setup }) => {
    store.setPrompt(P, 'go');
    setup();
    await store.generate([]);
    expect(backend.calls).toEqual([]);
  });

  it('refuses a second run of a running project', async () => {
    const builds = backend.defer('build_app');
    store.setPrompt(P, 'one');
    const first = store.generate([]);
    store.setPrompt(P, 'two');
    await store.generate([]);
    await store.rebuild();
    await store.fix();
    expect(backend.callsOf('build_app')).toHaveLength(1);
    expect(backend.callsOf('rebuild')).toEqual([]);
    expect(backend.callsOf('fix_build')).toEqual([]);
    builds[0]!.resolve(succeeded());
    await first;
  });
});

describe('finishing a run', () => {
  it('keeps the live log and usage in the message, clears the run and asks for suggestions', async () => {
    const builds = backend.defer('build_app');
    backend.on('suggest_next', ['Add dark mode', 'Add widgets']);
    store.setPrompt(P, 'go');
    const running = store.generate([]);
    expect(store.run(P).started).toBe(1_000_000);
    store.onProgress(P, 'log', '<b>Writing</b> ContentView.swift');
    time += 75_400;
    builds[0]!.resolve(succeeded({ run: { report: { outcome: 'succeeded', errors: [] }, launched: false } }));
    await running;
    await settled();

    expect(last()).toEqual({
      id: 1,
      role: 'agent',
      text: 'Added a notes list.\n\nBuilt in 1m 15s.',
      log: '<b>Writing</b> ContentView.swift\n',
      meta: '1.2k tokens · 1 turn',
      state: 'ok',
    });
    expect(store.isBuilding(P)).toBe(false);
    expect(store.run(P).status).toBe('');
    expect(store.run(P).log).toBe('');
    expect(store.run(P).started).toBeNull();
    expect(backend.callsOf('suggest_next')).toEqual([{ projectId: P, recent: 'Added a notes list.' }]);
    expect(store.run(P).suggestions).toEqual(['Add dark mode', 'Add widgets']);
  });

  it.each([
    {
      name: 'a failed command',
      answer: (b: typeof backend) => b.fail('build_app', 'API Error: 529'),
      text: 'The AI provider looks unstable right now (overloaded or rate-limited). Give it a moment and try again.\n\nAPI Error: 529',
    },
    {
      name: 'a command that is not built',
      answer: (b: typeof backend) => b,
      text: notAvailable('build_app'),
    },
    {
      name: 'a blank failure',
      answer: (b: typeof backend) => b.fail('build_app', ''),
      text: "The build couldn't start — check that the selected agent is installed and signed in.",
    },
    {
      name: 'a failed build',
      answer: (b: typeof backend) =>
        b.on(
          'build_app',
          succeeded({
            agent_summary: '',
            run: { report: { outcome: 'failed', errors: ['a', 'b', 'c'] }, launched: false },
            repair_attempts: 2,
            usage: null,
          }),
        ),
      text: "The build hit 3 error(s) after 2 auto-fixes — details in the output below. Tell me what to adjust and I'll fix it.",
    },
    {
      name: 'an unreadable answer',
      answer: (b: typeof backend) => b.on('build_app', { surprise: true }),
      text: "I couldn't read the build result.",
    },
  ])('$name becomes a failed message', async ({ answer, text }) => {
    answer(backend);
    store.setPrompt(P, 'go');
    await store.generate([]);
    await settled();
    expect(last()).toMatchObject({ role: 'agent', text, state: 'failed', meta: null, log: null });
    expect(backend.callsOf('suggest_next')).toEqual([]);
    expect(store.isBuilding(P)).toBe(false);
  });

  it('a stopped build reads "Build stopped." whatever the command said', async () => {
    const builds = backend.defer('build_app');
    store.setPrompt(P, 'go');
    const running = store.generate([]);
    store.onProgress(P, 'log', 'compiling');
    await store.stop();
    builds[0]!.reject('xcodebuild failed: killed');
    await running;
    expect(last()).toMatchObject({ text: 'Build stopped.', state: 'plain', log: 'compiling\n', meta: null });
  });

  it('a rebuild asks for suggestions with its sentence and does not sync', async () => {
    page.account.user = { id: 'u', email: 'a@b.c' };
    backend.on('rebuild', succeeded({ agent_summary: '', usage: null })).on('suggest_next', []);
    await store.rebuild();
    await settled();
    expect(texts()).toEqual(['Rebuild', "Built & launched in 0.0s — it's running in the Simulator."]);
    expect(backend.callsOf('rebuild')).toEqual([{ projectId: P, device: null }]);
    expect(backend.callsOf('suggest_next')[0]!.recent).toBe(texts()[1]);
    expect(backend.callsOf('sync')).toEqual([]);
    expect(backend.callsOf('push_code')).toEqual([]);
  });

  it('a build syncs and, when signed in, backs the code up, showing its failure', async () => {
    page.account.user = { id: 'u', email: 'a@b.c' };
    backend.on('build_app', succeeded()).fail('push_code', 'Sign in to back up your code.');
    store.setPrompt(P, 'go');
    await store.generate([]);
    await settled();
    expect(backend.callsOf('sync')).toHaveLength(1);
    expect(backend.callsOf('push_code')).toEqual([{ projectId: P }]);
    expect(page.account.syncState).toBe('synced');
    expect(page.errors.message).toBe('Sign in to back up your code.');
  });

  it('repairs with the agent, model and device and "Reading the build errors…"', async () => {
    page.agent.setModel('opus');
    const fixes = backend.defer('fix_build');
    const running = store.fix();
    expect(texts()).toEqual(['Fix the build errors.']);
    expect(store.run(P).status).toBe('Reading the build errors…');
    expect(backend.callsOf('fix_build')).toEqual([
      { engine: 'claude-code', model: 'opus', projectId: P, device: null },
    ]);
    fixes[0]!.resolve(succeeded({ repair_attempts: 1 }));
    await running;
    expect(last()?.text).toBe(
      "Added a notes list.\n\nBuilt & launched in 0.0s after 1 auto-fix — it's running in the Simulator.",
    );
  });

  it('suggestions are cleared when a run starts and when one is chosen', async () => {
    backend.on('rebuild', succeeded()).on('suggest_next', ['Add search']);
    await store.rebuild();
    await settled();
    expect(store.run(P).suggestions).toEqual(['Add search']);
    store.applySuggestion('Add search');
    expect(store.run(P).prompt).toBe('Add search');
    expect(store.run(P).suggestions).toEqual([]);

    await store.rebuild();
    await settled();
    expect(store.run(P).suggestions).toEqual(['Add search']);
    const builds = backend.defer('rebuild');
    const running = store.rebuild();
    expect(store.run(P).suggestions).toEqual([]);
    builds[0]!.resolve(succeeded());
    await running;
  });
});

describe('runs of two projects', () => {
  it('go on side by side, each with its own status, log and mark', async () => {
    const builds = backend.defer('build_app');
    store.setPrompt(P, 'one');
    const first = store.generate([]);
    page.navigation.openProject('other-2');
    store.setPrompt('other-2', 'two');
    const second = store.generate([]);
    store.onProgress(P, 'log', 'p-line');
    store.onProgress('other-2', 'phase', 'Compiling');
    expect(store.isBuilding(P) && store.isBuilding('other-2')).toBe(true);
    builds[1]!.resolve(succeeded());
    await second;
    expect(store.isBuilding(P)).toBe(true);
    expect(store.run(P).log).toBe('p-line\n');
    builds[0]!.resolve(succeeded());
    await first;
    expect(texts(P)).toHaveLength(2);
    expect(texts('other-2')).toHaveLength(2);
  });
});

describe('clean', () => {
  it('shows its failure through the toast', async () => {
    backend.fail('clean_build', 'Permission denied');
    await store.cleanBuild(P);
    expect(backend.callsOf('clean_build')).toEqual([{ projectId: P }]);
    expect(page.errors.message).toBe('Permission denied');
  });
});
