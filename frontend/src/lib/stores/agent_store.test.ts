import { beforeEach, describe, expect, it } from 'vitest';
import { backend } from '../testing/fake_backend';
import { AgentStore } from './agent.svelte';

beforeEach(() => {
  localStorage.clear();
  backend.reset();
});

describe('start from local storage', () => {
  it.each([
    { stored: null, engine: '', model: '' },
    { stored: '{"engine":"codex","model":"gpt-5.4"}', engine: 'codex', model: 'gpt-5.4' },
    { stored: '{"engine":"codex","model":3}', engine: '', model: '' },
  ])('$stored', ({ stored, engine, model }) => {
    if (stored !== null) localStorage.setItem('tallox.agent', stored);
    const agent = new AgentStore();
    expect([agent.engine, agent.model]).toEqual([engine, model]);
  });
});

describe('engine reconciliation', () => {
  it.each([
    {
      name: 'keeps an installed agent and its custom model',
      stored: { engine: 'codex', model: 'my-model' },
      installed: ['claude-code', 'codex'],
      want: { engine: 'codex', model: 'my-model' },
      written: false,
    },
    {
      name: 'replaces an agent no longer installed',
      stored: { engine: 'grok', model: 'grok-build' },
      installed: ['claude-code', 'codex'],
      want: { engine: 'claude-code', model: '' },
      written: true,
    },
    {
      name: 'picks the first when none was stored',
      stored: null,
      installed: ['codex'],
      want: { engine: 'codex', model: '' },
      written: true,
    },
    {
      name: 'empties the choice when none is installed',
      stored: { engine: 'codex', model: 'x' },
      installed: [],
      want: { engine: '', model: '' },
      written: true,
    },
  ])('$name', async ({ stored, installed, want, written }) => {
    if (stored) localStorage.setItem('tallox.agent', JSON.stringify(stored));
    backend.on('list_engines', installed);
    const agent = new AgentStore();
    await agent.loadEngines();
    expect({ engine: agent.engine, model: agent.model }).toEqual(want);
    expect(agent.engines).toEqual(installed);
    const after = localStorage.getItem('tallox.agent');
    expect(after).toBe(written ? JSON.stringify(want) : stored && JSON.stringify(stored));
  });

  it('leaves everything as it was when the list fails', async () => {
    localStorage.setItem('tallox.agent', '{"engine":"grok","model":""}');
    backend.fail('list_engines', 'boom');
    const agent = new AgentStore();
    await agent.loadEngines();
    expect([agent.engine, agent.engines]).toEqual(['grok', []]);
  });
});

describe('agent choice', () => {
  it('setEngine resets the model; setModel stores it with the engine', () => {
    const agent = new AgentStore();
    agent.setEngine('codex');
    agent.setModel('gpt-5.5');
    expect(localStorage.getItem('tallox.agent')).toBe('{"engine":"codex","model":"gpt-5.5"}');
    agent.setEngine('grok');
    expect(agent.model).toBe('');
    expect(localStorage.getItem('tallox.agent')).toBe('{"engine":"grok","model":""}');
  });
});
