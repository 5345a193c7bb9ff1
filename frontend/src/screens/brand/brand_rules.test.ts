import { describe, expect, it } from 'vitest';
import {
  EMPTY_KIT,
  asKit,
  hasKit,
  isLight,
  platformFor,
  postColours,
  postFiles,
  postLayout,
  rgbOf,
  screenshotFor,
  shade,
  usableColour,
  wrapWords,
} from './brand_rules';

// Every character is 10 units wide.
const tenEach = (s: string) => s.length * 10;

describe('colour rules', () => {
  it.each([
    ['#1b1b1f', [27, 27, 31]],
    ['#fff', [255, 255, 255]],
    ['1b1b1f', [27, 27, 31]],
    ['', [27, 27, 31]],
    ['#12345678', [0x12, 0x34, 0x56]],
    ['#zz', [0, 0, 0]],
    ['#12zz', [0, 0, 0x12]],
    ['red', [0, 0, 0]],
  ] as const)('%s reads as %j', (colour, rgb) => {
    expect(rgbOf(colour)).toEqual(rgb);
  });

  it.each([
    ['#fff', true],
    ['#ffffff', true],
    ['#1b1b1f', false],
    ['#9f9f9f', true],
    ['#9e9e9e', false],
  ])('%s light: %s', (colour, light) => {
    expect(isLight(colour)).toBe(light);
  });

  it.each([
    ['#1b1b1f', -0.3, 'rgb(0, 0, 0)'],
    ['#1b1b1f', 0.1, 'rgb(53, 53, 57)'],
    ['#ffffff', -0.06, 'rgb(240, 240, 240)'],
    ['#fafafa', 0.1, 'rgb(255, 255, 255)'],
  ])('%s shaded by %s is %s', (colour, t, out) => {
    expect(shade(colour, t)).toBe(out);
  });
});

describe('post colours', () => {
  it.each([
    { palette: [], base: '#1b1b1f', end: 'rgb(0, 0, 0)', text: '#ffffff', screen: 'rgb(53, 53, 57)' },
    { palette: ['#fff'], base: '#fff', end: 'rgb(179, 179, 179)', text: '#0c0c0c', screen: 'rgb(240, 240, 240)' },
    { palette: ['#102030', '#405060'], base: '#102030', end: '#405060', text: '#ffffff', screen: 'rgb(42, 58, 74)' },
    // Colours that do not read as colours are treated as absent.
    {
      palette: ['red; background:url(x)', ''],
      base: '#1b1b1f',
      end: 'rgb(0, 0, 0)',
      text: '#ffffff',
      screen: 'rgb(53, 53, 57)',
    },
    { palette: ['#zz', '#abc'], base: '#1b1b1f', end: '#abc', text: '#ffffff', screen: 'rgb(53, 53, 57)' },
  ])('$palette', ({ palette, ...want }) => {
    expect(postColours({ ...EMPTY_KIT, palette })).toEqual(want);
  });

  it('keeps only colours for style properties', () => {
    const kit = { ...EMPTY_KIT, palette: ['#0a0', 'red; background:url(x)', '', 'rgb(1, 2, 3)', 'url(x)'] };
    expect([0, 1, 2, 3, 4, 5].map((i) => usableColour(kit, i))).toEqual(['#0a0', '', '', 'rgb(1, 2, 3)', '', '']);
  });
});

describe('word wrap', () => {
  it.each([
    ['', []],
    ['one', ['one']],
    ['  aa   bb\ncc ', ['aa bb cc']],
    ['aaaa bbbb cccc', ['aaaa bbbb', 'cccc']],
    ['averyveryverylongword x', ['averyveryverylongword', 'x']],
  ])('"%s"', (text, lines) => {
    expect(wrapWords(text, 90, tenEach)).toEqual(lines);
  });
});

describe('post layout', () => {
  // 900 wide at 10 a character: 90 characters a line.
  const words = (n: number) => Array.from({ length: n }, () => 'x'.repeat(44)).join(' ');
  it.each([
    [0, [], 380],
    [2, [90], 380],
    [4, [90, 178], 380],
    [6, [90, 178, 266], 402],
    [8, [90, 178, 266], 402],
  ])('%i words: lines at %j, phone at %i', (n, ys, phoneY) => {
    const layout = postLayout(words(n), tenEach);
    expect(layout.lines.map((l) => l.y)).toEqual(ys);
    expect(layout.phoneY).toBe(phoneY);
  });
});

describe('feed rules', () => {
  it('plans platforms by index', () => {
    expect([0, 1, 2, 3, 4, 5].map(platformFor)).toEqual([
      'Instagram',
      'TikTok',
      'X',
      'LinkedIn',
      'Instagram',
      'TikTok',
    ]);
  });

  it.each([
    [[], ['', '', '', '', '', '']],
    [['a'], ['a', 'a', 'a', 'a', 'a', 'a']],
    [
      ['a', 'b'],
      ['a', 'b', 'a', 'b', 'a', 'b'],
    ],
  ])('screenshots %j', (shots, used) => {
    expect([0, 1, 2, 3, 4, 5].map((i) => screenshotFor(i, shots))).toEqual(used);
  });

  it('names saved files by position, stored images first, and skips what has neither', () => {
    const stored = { '0': 'S0', '3': 'S3' };
    const drawn = {
      0: 'data:image/png;base64,D0',
      1: 'data:image/png;base64,D1',
      2: 'data:image/png;base64,D2',
      4: 'data:,D4',
    };
    expect(postFiles([0, 1, 2, 3, 4, 5], stored, drawn)).toEqual([
      { name: 'post-1.png', data: 'S0' },
      { name: 'post-2.png', data: 'D1' },
      { name: 'post-3.png', data: 'D2' },
      { name: 'post-4.png', data: 'S3' },
      { name: 'post-5.png', data: 'D4' },
    ]);
  });

  it.each([
    [{ palette: [], tagline: '', headingFont: 'Inter', voice: 'calm' }, false],
    [{ palette: ['#000'], tagline: '' }, true],
    [{ palette: [], tagline: 'Calm days' }, true],
  ])('kit card for %j: %s', (kit, shown) => {
    expect(hasKit(asKit(kit))).toBe(shown);
  });

  it('reads a kit leniently', () => {
    expect(asKit({ palette: ['#000', 3, null], tagline: 7, handle: 'h' })).toEqual({
      ...EMPTY_KIT,
      palette: ['#000'],
      handle: 'h',
    });
    expect(asKit(null)).toEqual(EMPTY_KIT);
  });
});
