import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as storage from './storage';

beforeEach(() => localStorage.clear());
afterEach(() => vi.unstubAllGlobals());

describe('tallox.agent', () => {
  it.each([
    { raw: null, want: { engine: '', model: '' } },
    { raw: '{"engine":"codex","model":"gpt-5.4"}', want: { engine: 'codex', model: 'gpt-5.4' } },
    { raw: '{"engine":"claude-code","model":"","extra":1}', want: { engine: 'claude-code', model: '' } },
    { raw: '{"engine":"claude-code","model":"my-own"}', want: { engine: 'claude-code', model: 'my-own' } },
    { raw: 'not json', want: { engine: '', model: '' } },
    { raw: '{"engine":"codex"}', want: { engine: '', model: '' } },
    { raw: '{"engine":"codex","model":null}', want: { engine: '', model: '' } },
    { raw: '{"engine":1,"model":"x"}', want: { engine: '', model: '' } },
    { raw: '["codex",""]', want: { engine: '', model: '' } },
    { raw: '"codex"', want: { engine: '', model: '' } },
    { raw: 'null', want: { engine: '', model: '' } },
  ])('$raw reads as $want', ({ raw, want }) => {
    expect(storage.parseAgent(raw)).toEqual(want);
  });

  it('round-trips through storage', () => {
    storage.writeAgent({ engine: 'grok', model: 'grok-build' });
    expect(localStorage.getItem('tallox.agent')).toBe('{"engine":"grok","model":"grok-build"}');
    expect(storage.readAgent()).toEqual({ engine: 'grok', model: 'grok-build' });
  });
});

describe('flags', () => {
  it.each([
    { stored: null, onboarded: false, collapsed: false },
    { stored: '1', onboarded: true, collapsed: true },
    { stored: '0', onboarded: false, collapsed: false },
    { stored: 'true', onboarded: false, collapsed: false },
    { stored: ' 1', onboarded: false, collapsed: false },
  ])('stored $stored', ({ stored, onboarded, collapsed }) => {
    if (stored !== null) {
      localStorage.setItem('tallox.onboarded', stored);
      localStorage.setItem('tallox.sidebarCollapsed', stored);
    }
    expect(storage.readOnboarded()).toBe(onboarded);
    expect(storage.readSidebarCollapsed()).toBe(collapsed);
  });

  it('writes "1" and "0"', () => {
    storage.writeOnboarded();
    storage.writeSidebarCollapsed(true);
    expect(localStorage.getItem('tallox.onboarded')).toBe('1');
    expect(localStorage.getItem('tallox.sidebarCollapsed')).toBe('1');
    storage.writeSidebarCollapsed(false);
    expect(localStorage.getItem('tallox.sidebarCollapsed')).toBe('0');
  });
});

describe('tallox.last_simulator', () => {
  it('keeps the udid and reads nothing stored as null', () => {
    expect(storage.readLastSimulator()).toBeNull();
    localStorage.setItem('tallox.last_simulator', '');
    expect(storage.readLastSimulator()).toBeNull();
    storage.writeLastSimulator('A1B2-C3');
    expect(storage.readLastSimulator()).toBe('A1B2-C3');
  });
});

describe('failing storage', () => {
  const failing = {
    'methods that throw': {
      getItem: () => {
        throw new DOMException('denied', 'SecurityError');
      },
      setItem: () => {
        throw new DOMException('full', 'QuotaExceededError');
      },
    },
    'no storage at all': undefined,
  };

  it.each(Object.entries(failing))('%s: reads give defaults and writes are dropped', (_name, value) => {
    vi.stubGlobal('localStorage', value);
    expect(storage.readOnboarded()).toBe(false);
    expect(storage.readAgent()).toEqual({ engine: '', model: '' });
    expect(storage.readSidebarCollapsed()).toBe(false);
    expect(storage.readLastSimulator()).toBeNull();
    expect(() => {
      storage.writeOnboarded();
      storage.writeAgent({ engine: 'codex', model: '' });
      storage.writeSidebarCollapsed(true);
      storage.writeLastSimulator('X');
    }).not.toThrow();
  });

  it('a storage getter that throws is survived too', () => {
    const spy = vi.spyOn(globalThis, 'localStorage', 'get').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    expect(storage.readAgent()).toEqual({ engine: '', model: '' });
    expect(() => storage.writeOnboarded()).not.toThrow();
    spy.mockRestore();
  });
});
