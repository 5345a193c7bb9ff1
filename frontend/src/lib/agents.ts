// The coding agents as the page shows them.

interface AgentInfo {
  name: string;
  models: readonly string[];
}

const AGENTS: Record<string, AgentInfo> = {
  'claude-code': { name: 'Claude Code', models: ['opus', 'sonnet', 'haiku'] },
  codex: { name: 'Codex', models: ['gpt-5.5', 'gpt-5.4', 'gpt-5.4-mini'] },
  grok: { name: 'Grok', models: ['grok-build', 'grok-composer-2.5-fast'] },
};

function agent(id: string): AgentInfo | undefined {
  return Object.hasOwn(AGENTS, id) ? AGENTS[id] : undefined;
}

// Any other id is shown as itself.
export function agentName(id: string): string {
  return agent(id)?.name ?? id;
}

// Any other id offers no models.
export function agentModels(id: string): readonly string[] {
  return agent(id)?.models ?? [];
}
