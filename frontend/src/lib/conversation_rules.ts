// The conversation's pure rules, shared by the build store and the Build tab:
// how a run's result, usage, failure and time read, when a request asks
// planning questions first, and how the live log is kept.
import * as texts from './texts';
import { numberOf, recordOf, textOf, textsOf } from './answers';
import type { GenerateResult, MessageState, PlanQuestion, Usage } from './types';

export const LOG_LIMIT = 24_000;
export const PLAN_FIRST_WORDS = 25;
export const SUGGEST_CONTEXT = 600;

// Appends one batch and a newline; past the limit, keeps only the whole lines
// that begin after the cut point.
export function appendLog(log: string, value: string, limit = LOG_LIMIT): string {
  const next = log + value + '\n';
  if (next.length <= limit) return next;
  const newline = next.indexOf('\n', next.length - limit);
  return newline < 0 ? '' : next.slice(newline + 1);
}

export function wordCount(text: string): number {
  const trimmed = text.trim();
  return trimmed === '' ? 0 : trimmed.split(/\s+/).length;
}

// A composer request plans first only when it is long and carries no images.
export function composerPlansFirst(text: string, attachments: number): boolean {
  return attachments === 0 && wordCount(text) > PLAN_FIRST_WORDS;
}

// "12.3s" under a minute, else "1m 05s".
export function runTime(ms: number): string {
  const seconds = ms / 1000;
  if (seconds < 60) return `${seconds.toFixed(1)}s`;
  return minutesSeconds(Math.round(seconds));
}

// The running panel's clock: whole seconds, "42s" or "1m 05s".
export function elapsed(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return seconds < 60 ? `${seconds}s` : minutesSeconds(seconds);
}

function minutesSeconds(total: number): string {
  const minutes = Math.floor(total / 60);
  const rest = total % 60;
  return `${minutes}m ${String(rest).padStart(2, '0')}s`;
}

function fixNote(attempts: number): string {
  if (attempts <= 0) return '';
  if (attempts === 1) return ' after 1 auto-fix';
  return ` after ${attempts} auto-fixes`;
}

export interface Outcome {
  text: string;
  state: MessageState;
}

// The agent message for a run that answered.
export function outcomeMessage(result: GenerateResult, elapsedMs: number): Outcome {
  const report = result.run.report;
  const note = fixNote(numberOf(result.repair_attempts));
  let sentence: string;
  let state: MessageState;
  if (report.outcome === 'succeeded') {
    state = 'ok';
    sentence = result.run.launched
      ? `Built & launched in ${runTime(elapsedMs)}${note} — it's running in the Simulator.`
      : `Built in ${runTime(elapsedMs)}${note}.`;
  } else {
    state = 'failed';
    const errors = Array.isArray(report.errors) ? report.errors.length : 0;
    sentence = `The build hit ${errors} error(s)${note} — details in the output below. Tell me what to adjust and I'll fix it.`;
  }
  const summary = textOf(result.agent_summary).trim();
  return { text: summary ? `${summary}\n\n${sentence}` : sentence, state };
}

export function usageLine(usage: Usage): string {
  const tokens = numberOf(usage.input_tokens) + numberOf(usage.output_tokens);
  const parts = [tokens >= 1000 ? `${(tokens / 1000).toFixed(1)}k tokens` : `${tokens} tokens`];
  const cost = numberOf(usage.total_cost_usd);
  if (cost > 0) parts.push(`$${cost.toFixed(4)}`);
  const turns = numberOf(usage.num_turns);
  parts.push(`${turns} turn${turns === 1 ? '' : 's'}`);
  return parts.join(' · ');
}

const UNSTABLE_MARKS = ['overload', 'rate limit', 'rate-limit', '429', '529', 'unavailable', 'timed out', 'timeout'];

// The text of a failed run's message.
export function errorAdvice(message: string): string {
  const lower = message.toLowerCase();
  if (UNSTABLE_MARKS.some((mark) => lower.includes(mark))) return `${texts.PROVIDER_UNSTABLE}\n\n${message}`;
  if (message.trim() === '') return texts.COULD_NOT_START;
  return message;
}

export function promptWithAnswers(prompt: string, answers: string): string {
  return answers === '' ? prompt : `${prompt}\n\n${texts.USER_ANSWERED}\n${answers}`;
}

// Whether an answer has the shape the page reads; anything else counts as an
// unreadable result.
export function isGenerateResult(value: unknown): value is GenerateResult {
  if (!value || typeof value !== 'object') return false;
  const run = (value as { run?: unknown }).run;
  if (!run || typeof run !== 'object') return false;
  const report = (run as { report?: unknown }).report;
  return !!report && typeof report === 'object';
}

// Planning answers: only well-formed questions count.
export function readQuestions(value: unknown): PlanQuestion[] {
  if (!Array.isArray(value)) return [];
  const out: PlanQuestion[] = [];
  for (const item of value) {
    const { question, options } = recordOf(item);
    if (typeof question !== 'string') continue;
    out.push({ question, options: textsOf(options) });
  }
  return out;
}
