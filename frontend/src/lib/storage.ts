// The page's four local-storage preferences. Storage may be missing or throw
// (private modes, a full quota): a failing read gives the default and a
// failing write is dropped, so storage never stops the page.

export const KEYS = {
  onboarded: 'tallox.onboarded',
  agent: 'tallox.agent',
  sidebarCollapsed: 'tallox.sidebarCollapsed',
  lastSimulator: 'tallox.last_simulator',
} as const;

export interface AgentChoice {
  engine: string;
  model: string;
}

export function readItem(key: string): string | null {
  try {
    return globalThis.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeItem(key: string, value: string): void {
  try {
    globalThis.localStorage.setItem(key, value);
  } catch {
    // Dropped on purpose.
  }
}

// An agent choice counts only when it is a JSON object whose two members are text.
export function parseAgent(raw: string | null): AgentChoice {
  const none = { engine: '', model: '' };
  if (raw === null) return none;
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return none;
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) return none;
  const { engine, model } = value as { engine?: unknown; model?: unknown };
  if (typeof engine !== 'string' || typeof model !== 'string') return none;
  return { engine, model };
}

export function readOnboarded(): boolean {
  return readItem(KEYS.onboarded) === '1';
}

export function writeOnboarded(): void {
  writeItem(KEYS.onboarded, '1');
}

export function readAgent(): AgentChoice {
  return parseAgent(readItem(KEYS.agent));
}

export function writeAgent(choice: AgentChoice): void {
  writeItem(KEYS.agent, JSON.stringify({ engine: choice.engine, model: choice.model }));
}

export function readSidebarCollapsed(): boolean {
  return readItem(KEYS.sidebarCollapsed) === '1';
}

export function writeSidebarCollapsed(collapsed: boolean): void {
  writeItem(KEYS.sidebarCollapsed, collapsed ? '1' : '0');
}

// The udid of the simulator last chosen, or null when none was stored.
export function readLastSimulator(): string | null {
  const udid = readItem(KEYS.lastSimulator);
  return udid === null || udid === '' ? null : udid;
}

export function writeLastSimulator(udid: string): void {
  writeItem(KEYS.lastSimulator, udid);
}
