import { beforeEach, describe, expect, it } from 'vitest';
import { NavigationStore } from './navigation.svelte';

beforeEach(() => {
  localStorage.clear();
});

describe('start from local storage', () => {
  it.each([
    { stored: {}, collapsed: false },
    { stored: { 'tallox.sidebarCollapsed': '1' }, collapsed: true },
  ])('$stored', ({ stored, collapsed }) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    const navigation = new NavigationStore();
    expect([navigation.route, navigation.tab, navigation.sidebarCollapsed]).toEqual(['home', 'build', collapsed]);
  });
});

describe('sidebar', () => {
  it('toggleSidebar persists', () => {
    const navigation = new NavigationStore();
    navigation.toggleSidebar();
    expect(localStorage.getItem('tallox.sidebarCollapsed')).toBe('1');
    navigation.toggleSidebar();
    expect(localStorage.getItem('tallox.sidebarCollapsed')).toBe('0');
  });
});
