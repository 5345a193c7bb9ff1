import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import FailureNote from './FailureNote.svelte';
import { Failure } from './failure.svelte';
import { errorStore } from '../stores/error.svelte';

afterEach(() => {
  cleanup();
  errorStore.clear();
});

// Each alert element made: what a screen reader hears is one alert for each.
function watchAlerts(root: HTMLElement): string[] {
  const heard: string[] = [];
  new MutationObserver((records) => {
    for (const r of records)
      for (const node of r.addedNodes)
        if (node instanceof HTMLElement && node.getAttribute('role') === 'alert') heard.push(node.textContent ?? '');
  }).observe(root, { childList: true, subtree: true });
  return heard;
}

const settle = () => new Promise((r) => setTimeout(r));

describe('a failure said where it shows', () => {
  it('is one alert, made again for each failure, the same words included', async () => {
    const failure = new Failure();
    const { container, rerender } = render(FailureNote, { text: '', turn: 0 });
    const heard = watchAlerts(container);
    expect(container.querySelector('[role=alert]')).toBeNull();

    failure.say('Permission denied');
    await rerender({ text: failure.text, turn: failure.turn });
    await settle();
    expect(heard).toEqual(['Permission denied']);

    failure.say('Permission denied');
    await rerender({ text: failure.text, turn: failure.turn });
    await settle();
    expect(heard).toEqual(['Permission denied', 'Permission denied']);
    expect(container.querySelectorAll('[role=alert]')).toHaveLength(1);

    failure.clear();
    await rerender({ text: failure.text, turn: failure.turn });
    expect(container.querySelector('[role=alert]')).toBeNull();
  });

  it('replaces the toast as it shows, but leaves a later toast alone', async () => {
    errorStore.report('Older failure');
    const { rerender } = render(FailureNote, { text: 'Newer failure', turn: 1 });
    flushSync();
    expect(errorStore.message).toBe(null);
    errorStore.report('Later failure');
    await rerender({ text: 'Newer failure', turn: 1, class: 'text-xs' });
    expect(errorStore.message).toBe('Later failure');
  });
});

describe('the toast', () => {
  it('gives each report a turn of its own, so the same words are heard again', () => {
    errorStore.clear();
    const before = errorStore.turn;
    errorStore.report('Please sign in to use AI generation.');
    errorStore.report('Please sign in to use AI generation.');
    expect([errorStore.message, errorStore.turn - before]).toEqual(['Please sign in to use AI generation.', 2]);
  });
});
