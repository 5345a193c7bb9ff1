// What a generation answers, and how a project's conversation reads, for
// the stores' tests.
import type { BuildStore } from '../stores/build.svelte';
import type { ChatMessage, GenerateResult } from '../types';

export function succeeded(over: Partial<GenerateResult> = {}): GenerateResult {
  return {
    agent_summary: 'Added a notes list.',
    run: { report: { outcome: 'succeeded', errors: [] }, launched: true },
    repair_attempts: 0,
    usage: { input_tokens: 800, output_tokens: 400, total_cost_usd: 0, num_turns: 1 },
    ...over,
  };
}

// Readers of one project's conversation in the build store that `store()`
// gives at the time of the call (tests make a fresh store for each case).
export function chatReaders(store: () => BuildStore, project: string) {
  const chat = (id = project): ChatMessage[] => store().run(id).messages ?? [];
  return {
    chat,
    texts: (id = project): string[] => chat(id).map((m) => m.text),
    last: (id = project): ChatMessage | undefined => chat(id).at(-1),
  };
}
