import { describe, expect, it } from 'vitest';
import {
  appendLog,
  composerPlansFirst,
  elapsed,
  errorAdvice,
  outcomeMessage,
  promptWithAnswers,
  readQuestions,
  runTime,
  usageLine,
} from './conversation_rules';
import type { GenerateResult } from './types';

describe('live log', () => {
  const line = (c: string, n: number) => c.repeat(n);

  it.each([
    { name: 'appends a batch and a newline', log: 'a\n', value: 'b\nc', limit: 100, want: 'a\nb\nc\n' },
    { name: 'exactly at the limit keeps all', log: 'aaaa\n', value: 'bbbb', limit: 10, want: 'aaaa\nbbbb\n' },
    // 'aaaa\nbbbb\ncc\n' is 13 long; the cut point 3 falls inside the first line.
    { name: 'drops the partial first line', log: 'aaaa\nbbbb\n', value: 'cc', limit: 10, want: 'bbbb\ncc\n' },
    // The cut point 5 is the first character of "bbbb": a line beginning at the cut goes too.
    { name: 'a line beginning at the cut point goes', log: 'aaaa\nbbbb\n', value: 'c', limit: 7, want: 'c\n' },
    { name: 'one line longer than the limit empties it', log: 'a\n', value: line('x', 30), limit: 10, want: '' },
  ])('$name', ({ log, value, limit, want }) => {
    expect(appendLog(log, value, limit)).toBe(want);
  });

  it('keeps the real limit in UTF-16 units and always whole lines', () => {
    let log = '';
    for (let i = 0; i < 400; i++) log = appendLog(log, `${i} ${'é😀'.repeat(40)}`);
    expect(log.length).toBeLessThanOrEqual(24_000);
    expect(log.endsWith('\n')).toBe(true);
    expect(log.startsWith(`${400 - log.split('\n').length + 1} `)).toBe(true);
  });
});

describe('plan-first rule for the composer', () => {
  const words = (n: number) => Array.from({ length: n }, (_, i) => `w${i}`).join(' \n\t');
  it.each([
    { name: '25 words build at once', text: words(25), attachments: 0, plans: false },
    { name: '26 words plan first', text: words(26), attachments: 0, plans: true },
    { name: 'surrounding blanks do not count', text: `  ${words(25)}  \n`, attachments: 0, plans: false },
    { name: 'an attachment skips planning', text: words(40), attachments: 1, plans: false },
    { name: 'blank text', text: '   ', attachments: 0, plans: false },
  ])('$name', ({ text, attachments, plans }) => {
    expect(composerPlansFirst(text, attachments)).toBe(plans);
  });
});

describe('times', () => {
  it.each([
    [0, '0.0s'],
    [12_345, '12.3s'],
    [59_940, '59.9s'],
    [60_000, '1m 00s'],
    [75_400, '1m 15s'],
    [125_600, '2m 06s'],
  ])('a run of %i ms reads %s', (ms, want) => {
    expect(runTime(ms)).toBe(want);
  });

  it.each([
    [-500, '0s'],
    [999, '0s'],
    [42_900, '42s'],
    [65_000, '1m 05s'],
    [3_600_000, '60m 00s'],
  ])('the running clock at %i ms reads %s', (ms, want) => {
    expect(elapsed(ms)).toBe(want);
  });
});

function result(over: {
  outcome?: string;
  errors?: number;
  launched?: boolean;
  repairs?: number;
  summary?: string;
}): GenerateResult {
  return {
    agent_summary: over.summary ?? '',
    run: {
      report: {
        outcome: over.outcome ?? 'succeeded',
        errors: Array.from({ length: over.errors ?? 0 }, (_, i) => `e${i}`),
      },
      launched: over.launched ?? false,
    },
    repair_attempts: over.repairs ?? 0,
    usage: null,
  };
}

describe('outcome rule', () => {
  it.each([
    {
      name: 'launched',
      r: result({ launched: true }),
      ms: 12_345,
      text: "Built & launched in 12.3s — it's running in the Simulator.",
      state: 'ok',
    },
    { name: 'built, not launched, past a minute', r: result({}), ms: 75_400, text: 'Built in 1m 15s.', state: 'ok' },
    {
      name: 'one auto-fix',
      r: result({ launched: true, repairs: 1 }),
      ms: 3000,
      text: "Built & launched in 3.0s after 1 auto-fix — it's running in the Simulator.",
      state: 'ok',
    },
    {
      name: 'failed after two auto-fixes, with a summary',
      r: result({ outcome: 'failed', errors: 3, repairs: 2, summary: '  Made the list view.\n' }),
      ms: 1000,
      text: "Made the list view.\n\nThe build hit 3 error(s) after 2 auto-fixes — details in the output below. Tell me what to adjust and I'll fix it.",
      state: 'failed',
    },
    {
      name: 'a blank summary is left out',
      r: result({ outcome: 'failed', errors: 0, summary: ' \n ' }),
      ms: 1000,
      text: "The build hit 0 error(s) — details in the output below. Tell me what to adjust and I'll fix it.",
      state: 'failed',
    },
  ])('$name', ({ r, ms, text, state }) => {
    expect(outcomeMessage(r, ms)).toEqual({ text, state });
  });
});

describe('usage line', () => {
  it.each([
    { usage: { input_tokens: 800, output_tokens: 400, total_cost_usd: 0, num_turns: 1 }, want: '1.2k tokens · 1 turn' },
    {
      usage: { input_tokens: 500, output_tokens: 499, total_cost_usd: 0.0123, num_turns: 3 },
      want: '999 tokens · $0.0123 · 3 turns',
    },
    {
      usage: { input_tokens: 12_000, output_tokens: 345, total_cost_usd: 1.5, num_turns: 0 },
      want: '12.3k tokens · $1.5000 · 0 turns',
    },
    {
      usage: { input_tokens: 1000, output_tokens: 0, total_cost_usd: -1, num_turns: 2 },
      want: '1.0k tokens · 2 turns',
    },
  ])('$want', ({ usage, want }) => {
    expect(usageLine(usage)).toBe(want);
  });
});

describe('error advice', () => {
  const unstable =
    'The AI provider looks unstable right now (overloaded or rate-limited). Give it a moment and try again.';
  it.each([
    { message: 'API Error: 529 Overloaded', want: `${unstable}\n\nAPI Error: 529 Overloaded` },
    { message: 'Rate Limit reached', want: `${unstable}\n\nRate Limit reached` },
    { message: 'request timed out', want: `${unstable}\n\nrequest timed out` },
    { message: 'Service Unavailable', want: `${unstable}\n\nService Unavailable` },
    { message: '', want: "The build couldn't start — check that the selected agent is installed and signed in." },
    { message: '  \n', want: "The build couldn't start — check that the selected agent is installed and signed in." },
    { message: 'claude is not signed in', want: 'claude is not signed in' },
  ])('"$message"', ({ message, want }) => {
    expect(errorAdvice(message)).toBe(want);
  });
});

describe('answers', () => {
  it.each([
    { answers: '', want: 'A notes app' },
    { answers: '- Sync?: iCloud', want: 'A notes app\n\nThe user answered:\n- Sync?: iCloud' },
  ])('prompt with "$answers"', ({ answers, want }) => {
    expect(promptWithAnswers('A notes app', answers)).toBe(want);
  });

  it('reads only well-formed questions', () => {
    expect(
      readQuestions([{ question: 'Q1', options: ['a', 2, 'b'] }, { question: 'Q2' }, { options: ['x'] }, 'Q3', null]),
    ).toEqual([
      { question: 'Q1', options: ['a', 'b'] },
      { question: 'Q2', options: [] },
    ]);
    expect(readQuestions({ question: 'x' })).toEqual([]);
  });
});
