import { describe, expect, it } from 'vitest';
import {
  captionColour,
  exportNote,
  exportSize,
  frameLayout,
  gradientEnds,
  previewPixels,
  readBg,
  textScale,
  wrapCaption,
} from './studio_rules';

// A caption that fits on one line, and one word per line otherwise.
const oneLine = () => 10;
const wide = (_font: string, s: string) => s.length * 1000;

function close(actual: number, expected: number, digits = 4) {
  expect(actual).toBeCloseTo(expected, digits);
}

describe('framing layout', () => {
  const base = { width: 1242, height: 2688, imageWidth: 1179, imageHeight: 2556, position: 'bottom', textSize: 'm' };

  it('lays out the worked example with a one-line caption', () => {
    const l = frameLayout({ ...base, caption: 'Track every habit' }, oneLine);
    close(l.fontSize, 79.488);
    close(l.lineHeight, 95.3856);
    close(l.captionHeight, 104.92416);
    close(l.screen.w, 892.72, 2);
    close(l.screen.h, 1935.36);
    close(l.screen.x, 174.64, 2);
    close(l.screen.y, 283.53792);
    close(l.captionTop, 2299.53792);
    close(l.bezel, 16.07, 2);
    close(l.radius, 120.52, 2);
    expect(l.font).toBe("700 79.488px -apple-system, BlinkMacSystemFont, 'SF Pro Display', system-ui, sans-serif");
  });

  it.each(['', '    '])('without a caption ("%s") uses the larger screen', (caption) => {
    const l = frameLayout({ ...base, caption }, oneLine);
    expect(l.lines).toEqual([]);
    expect(l.captionHeight).toBe(0);
    close(l.screen.w, 1041.51, 2);
    close(l.screen.h, 2257.92);
    close(l.screen.y, 215.04);
  });

  it('puts the caption on top with the same gap', () => {
    const l = frameLayout({ ...base, caption: 'Top', position: 'top' }, oneLine);
    close(l.captionTop, 283.53792);
    close(l.screen.y, 283.53792 + 104.92416 + 80.64);
  });

  it('limits a very wide image to 0.86 of the width and centres it', () => {
    const l = frameLayout({ ...base, imageWidth: 4000, imageHeight: 1000, caption: '' }, oneLine);
    close(l.screen.w, 1068.12);
    close(l.screen.h, 267.03);
    close(l.screen.y, (2688 - 267.03) / 2);
  });

  it('caps the caption height and keeps every line', () => {
    const caption = Array.from({ length: 12 }, (_, i) => `w${i}`).join(' ');
    const l = frameLayout({ ...base, caption }, wide);
    expect(l.lines).toHaveLength(12);
    close(l.captionHeight, 2688 * 0.24);
  });

  it.each([
    ['s', 0.85],
    ['m', 1],
    ['l', 1.25],
    ['xl', 1],
  ])('text size %s scales by %s', (size, scale) => {
    expect(textScale(size)).toBe(scale);
    close(frameLayout({ ...base, caption: 'a', textSize: size }, oneLine).fontSize, 79.488 * scale);
  });
});

describe('caption wrap', () => {
  it.each([
    ['  a  b  ', 100, ['a b']],
    ['aa bb cc', 4, ['aa', 'bb', 'cc']],
    ['aa bb', 5000, ['aa bb']],
    ['averyverylongword b', 5, ['averyverylongword', 'b']],
  ])('"%s" at %i', (caption, max, lines) => {
    expect(wrapCaption(caption, max, (s) => s.length)).toEqual(lines);
  });
});

describe('colours', () => {
  it.each([
    ['#0b1220', '#0d1526', '#090e1a', '#ffffff'],
    ['#ffffff', '#ffffff', '#cccccc', '#121214'],
    ['#000000', '#000000', '#000000', '#ffffff'],
    ['#9a9a9a', '#b6b6b6', '#7b7b7b', '#121214'],
    ['#fff', '#11192c', '#0b111e', '#ffffff'],
  ])('%s: gradient %s → %s, caption %s', (bg, top, bottom, text) => {
    expect(gradientEnds(bg)).toEqual({ top, bottom });
    expect(captionColour(bg)).toBe(text);
  });

  it.each([
    ['#0b1220', [11, 18, 32]],
    [' #0B1220 ', [11, 18, 32]],
    ['0b1220', [11, 18, 32]],
    ['#fff', [14, 21, 37]],
    ['#zzzzzz', [0, 0, 0]],
  ])('%s reads as %j', (bg, rgb) => expect(readBg(bg)).toEqual(rgb));
});

describe('sizes, previews and notes', () => {
  it.each([
    ['6.9', 1320, 2868],
    ['6.7', 1290, 2796],
    ['6.5', 1242, 2688],
    ['7.0', 1242, 2688],
  ])('%s exports at %i × %i', (key, width, height) => expect(exportSize(key)).toEqual({ width, height }));

  it.each([
    [300, 1, '6.5', 300, 649],
    [300, 3, '6.9', 600, 1304],
    [0, undefined, '6.5', 1, 2],
    [250.4, 1.5, '6.7', 376, 815],
  ])('card %s at ratio %s, %s → %i × %i', (css, ratio, size, width, height) => {
    expect(previewPixels(css, ratio, size)).toEqual({ width, height });
  });

  it.each([
    [1, 'Exported 1 screenshot to /Downloads/shots'],
    [2, 'Exported 2 screenshots to /Downloads/shots'],
  ])('%i', (n, note) => expect(exportNote(n, '/Downloads/shots')).toBe(note));
});
