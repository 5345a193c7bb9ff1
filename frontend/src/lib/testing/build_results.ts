// What a generation answers, for the stores' tests.
import type { GenerateResult } from '../types';

export function succeeded(over: Partial<GenerateResult> = {}): GenerateResult {
  return {
    agent_summary: 'Added a notes list.',
    run: { report: { outcome: 'succeeded', errors: [] }, launched: true },
    repair_attempts: 0,
    usage: { input_tokens: 800, output_tokens: 400, total_cost_usd: 0, num_turns: 1 },
    ...over,
  };
}
