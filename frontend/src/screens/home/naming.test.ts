import { describe, expect, it } from 'vitest';
import { FALLBACK_NAMES, STOP_WORDS, SUFFIXES, pick, projectName } from './naming';

describe('project names', () => {
  // random 0 picks the first of each list: suffix "Flow", name "Nimbus".
  it.each([
    { text: 'A habit tracker with streaks and reminders', want: 'Habit Flow' },
    { text: 'make a simple ios app', want: 'Nimbus' },
    { text: 'an app for my ios', want: 'Nimbus' },
    { text: 'I want 3D chess', want: 'Chess Flow' },
    { text: 'Café finder', want: 'Caf Flow' },
    { text: '2048 puzzle', want: '2048 Flow' },
    { text: '\n\n  BUDGET planner\n\n', want: 'Budget Flow' },
    { text: 'APPLICATION to Build THIS', want: 'Nimbus' },
    { text: '', want: 'Nimbus' },
    { text: '日本語のアプリ', want: 'Nimbus' },
  ])('"$text" → $want', ({ text, want }) => {
    expect(projectName(text, () => 0)).toBe(want);
  });

  it('picks the suffix and the fallback name at floor(random × length)', () => {
    expect(projectName('habit', () => 0.999)).toBe('Habit Tap');
    expect(projectName('habit', () => 5 / 13)).toBe('Habit Loop');
    expect(projectName('', () => 0.999)).toBe('Halcyon');
  });

  it('falls back to the first element when the index is outside the list', () => {
    expect(pick(['a', 'b'], () => 1)).toBe('a');
    expect(pick(['a', 'b'], () => -0.1)).toBe('a');
  });

  it('has the fixed lists', () => {
    expect(STOP_WORDS.size).toBe(24);
    expect(SUFFIXES).toHaveLength(13);
    expect(FALLBACK_NAMES).toHaveLength(12);
  });
});
