import { describe, expect, it } from 'vitest';
import { answersText, chooseDevice } from './build_rules';
import type { Simulator } from '../../lib/types';

describe('answers form', () => {
  const questions = [
    { question: 'Who is it for?', options: ['Me', 'Teams'] },
    { question: 'Dark mode?', options: [] },
    { question: 'Sync?', options: [] },
  ];

  it.each([
    { answers: ['Teams', ' yes ', ''], text: '- Who is it for?: Teams\n- Dark mode?: yes' },
    { answers: ['', '  ', ''], text: '' },
    { answers: [], text: '' },
  ])('$answers', ({ answers, text }) => {
    expect(answersText(questions, answers)).toBe(text);
  });
});

describe('device choice', () => {
  const sim = (udid: string, booted = false, isDevice = false): Simulator => ({
    udid,
    name: udid,
    runtime: 'iOS 18',
    booted,
    isDevice,
  });
  it.each([
    { name: 'the booted simulator', list: [sim('a'), sim('b', true)], remembered: 'a', want: 'b' },
    {
      name: 'a booted device does not count',
      list: [sim('d', true, true), sim('a'), sim('b')],
      remembered: 'b',
      want: 'b',
    },
    { name: 'the remembered one', list: [sim('a'), sim('b')], remembered: 'b', want: 'b' },
    { name: 'a remembered one that is gone', list: [sim('a'), sim('b')], remembered: 'z', want: 'a' },
    { name: 'the first simulator', list: [sim('d', false, true), sim('a')], remembered: null, want: 'a' },
    { name: 'only devices', list: [sim('d', true, true)], remembered: null, want: null },
    { name: 'nothing', list: [], remembered: 'a', want: null },
  ])('$name', ({ list, remembered, want }) => {
    expect(chooseDevice(list, remembered)?.udid ?? null).toBe(want);
  });
});
