import { describe, expect, it, vi } from 'vitest';
import { ASO_FIELDS, asAso, buildShown, counter, isShownCopy, parseBuild, versionShown } from './ship_rules';
import { CopySaver } from './copy_saver.svelte';
import type { AsoContent } from '../../lib/types';

describe('build text', () => {
  it.each([
    ['12', 12],
    [' 7 ', 7],
    ['12abc', 12],
    ['+3', 3],
    ['1.5', 1],
    ['-3', null],
    ['0', null],
    ['', null],
    ['abc', null],
    ['99999999999999999999', null],
  ])('"%s" → %s', (text, build) => expect(parseBuild(text)).toBe(build));

  it.each([
    ['', 0, '1.0', '1'],
    ['2.3', 14, '2.3', '14'],
    [undefined, undefined, '1.0', '1'],
    [null, '7', '1.0', '1'],
  ])('stored %s (%s) shows %s (%s)', (storedVersion, storedBuild, version, build) => {
    expect(versionShown(storedVersion)).toBe(version);
    expect(buildShown(storedBuild)).toBe(build);
  });
});

describe('counters', () => {
  it('has the five fields in order with their limits', () => {
    expect(ASO_FIELDS.map((f) => [f.label, f.rows, f.limit])).toEqual([
      ['Title', 1, 30],
      ['Subtitle', 1, 30],
      ['Promotional', 2, 170],
      ['Keywords', 2, 100],
      ['Description', 4, 4000],
    ]);
  });

  it.each([
    ['x'.repeat(30), 30, '30/30', false],
    ['x'.repeat(31), 30, '31/30', true],
    ['😀'.repeat(15), 30, '30/30', false],
    ['😀'.repeat(16), 30, '32/30', true],
    ['é'.repeat(30), 30, '30/30', false],
    ['x'.repeat(4000), 4000, '4000/4000', false],
    ['x'.repeat(4001), 4000, '4001/4000', true],
  ])('%#: %s', (text, limit, shown, over) => {
    expect(counter(text, limit)).toEqual({ text: shown, over });
  });

  it.each([
    [{ title: 'Only a title', subtitle: 'and a subtitle' }, false],
    [{ keywords: 'a,b' }, true],
    [{ promotional: 'p' }, true],
    [{ description: 'd' }, true],
    [null, false],
  ])('stored copy %j shown: %s', (stored, shown) => expect(isShownCopy(asAso(stored))).toBe(shown));
});

describe('copy saver', () => {
  const copy = (title: string): AsoContent => ({ ...asAso({}), title });

  it('keeps one request in flight per project and sends the newest waiting edit', async () => {
    const sent: [string, string][] = [];
    const answers: (() => void)[] = [];
    const saver = new CopySaver(
      (id, aso) => {
        sent.push([id, aso.title]);
        return new Promise<void>((resolve) => answers.push(resolve));
      },
      () => {},
    );
    saver.save('p', copy('a'));
    saver.save('p', copy('ab'));
    saver.save('p', copy('abc'));
    saver.save('q', copy('other'));
    expect(sent).toEqual([
      ['p', 'a'],
      ['q', 'other'],
    ]);
    answers[0]?.();
    await Promise.resolve();
    await Promise.resolve();
    expect(sent.at(-1)).toEqual(['p', 'abc']);
    answers[2]?.();
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toHaveLength(3);
    saver.save('p', copy('abcd'));
    expect(sent.at(-1)).toEqual(['p', 'abcd']);
  });

  it('reports a refused save and goes on', async () => {
    const sent: string[] = [];
    const reported: string[] = [];
    let fail = true;
    const saver = new CopySaver(
      async (_id, aso) => {
        sent.push(aso.title);
        if (fail) {
          fail = false;
          throw 'disk full';
        }
      },
      (message) => reported.push(message),
    );
    saver.save('p', copy('a'));
    saver.save('p', copy('b'));
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual(['a', 'b']);
    expect(reported).toEqual(["Couldn't save the App Store copy: disk full"]);
  });

  it('keeps the newest edit until it is stored, and a refused one until discarded', async () => {
    const answers: ((refusal?: string) => void)[] = [];
    const saver = new CopySaver(
      () => new Promise<void>((resolve, reject) => answers.push((refusal) => (refusal ? reject(refusal) : resolve()))),
      () => {},
    );
    saver.save('p', copy('a'));
    saver.save('p', copy('ab'));
    expect(saver.unsaved('p')).toEqual({ copy: copy('ab'), refusal: '' });
    answers[0]?.('disk full');
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    // The newer edit goes next; the refusal stays shown until it is stored.
    expect(saver.unsaved('p')).toEqual({ copy: copy('ab'), refusal: "Couldn't save the App Store copy: disk full" });
    answers[1]?.();
    await vi.waitFor(() => expect(saver.unsaved('p')).toBeUndefined());

    saver.save('p', copy('abc'));
    answers[2]?.('disk full');
    await vi.waitFor(() => expect(saver.unsaved('p')?.refusal).not.toBe(''));
    expect(saver.unsaved('p')?.copy).toEqual(copy('abc'));
    saver.discard('p');
    expect(saver.unsaved('p')).toBeUndefined();
  });
});
