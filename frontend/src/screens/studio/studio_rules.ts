// The screenshot studio's pure rules: export sizes, the framing layout as
// fractions of the canvas, background colours and the export note.

export const SIZES = [
  { key: '6.9', width: 1320, height: 2868 },
  { key: '6.7', width: 1290, height: 2796 },
  { key: '6.5', width: 1242, height: 2688 },
] as const;

export type SizeKey = (typeof SIZES)[number]['key'];
export type BgStyle = 'solid' | 'gradient';
export type Position = 'top' | 'bottom';
export type TextSize = 's' | 'm' | 'l';

export interface Style {
  size: string;
  bg: string;
  bgStyle: BgStyle;
  position: Position;
  textSize: TextSize;
}

export const INITIAL_STYLE: Style = {
  size: '6.5',
  bg: '#0b1220',
  bgStyle: 'gradient',
  position: 'bottom',
  textSize: 'm',
};

export const SWATCHES = ['#0b1220', '#0c0c0c', '#000000', '#ffffff', '#1d4ed8', '#059669', '#db2777', '#7c3aed'];

export const CAPTION_FONT_FAMILY = "-apple-system, BlinkMacSystemFont, 'SF Pro Display', system-ui, sans-serif";

export function exportSize(key: string): { width: number; height: number } {
  const row = SIZES.find((s) => s.key === key) ?? SIZES[2];
  return { width: row.width, height: row.height };
}

export function textScale(size: string): number {
  return size === 's' ? 0.85 : size === 'l' ? 1.25 : 1;
}

const FALLBACK_RGB: [number, number, number] = [14, 21, 37];

export function readBg(bg: string): [number, number, number] {
  const t = bg.replace('#', '').trim();
  if (t.length !== 6) return FALLBACK_RGB;
  const digits = /^[0-9a-fA-F]*/.exec(t)?.[0] ?? '';
  const n = digits ? parseInt(digits, 16) : 0;
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

export function luminance(bg: string): number {
  const [r, g, b] = readBg(bg);
  return (0.299 * r + 0.587 * g + 0.114 * b) / 255;
}

function scaled(bg: string, factor: number): string {
  return (
    '#' +
    readBg(bg)
      .map((c) =>
        Math.min(255, Math.max(0, Math.floor(c * factor + 0.5)))
          .toString(16)
          .padStart(2, '0'),
      )
      .join('')
  );
}

export function gradientEnds(bg: string): { top: string; bottom: string } {
  return { top: scaled(bg, 1.18), bottom: scaled(bg, 0.8) };
}

export function captionColour(bg: string): string {
  return luminance(bg) > 0.6 ? '#121214' : '#ffffff';
}

export function captionFont(px: number): string {
  return `700 ${px}px ${CAPTION_FONT_FAMILY}`;
}

// Greedy wrap of the trimmed caption; a word wider than the limit keeps a line of its own.
export function wrapCaption(caption: string, max: number, measure: (s: string) => number): string[] {
  const words = caption.trim().split(/\s+/).filter(Boolean);
  if (!words.length) return [];
  const lines: string[] = [];
  let line = words[0] ?? '';
  for (const word of words.slice(1)) {
    const candidate = `${line} ${word}`;
    if (measure(candidate) <= max) {
      line = candidate;
    } else {
      lines.push(line);
      line = word;
    }
  }
  lines.push(line);
  return lines;
}

export interface FrameInput {
  width: number;
  height: number;
  imageWidth: number;
  imageHeight: number;
  caption: string;
  position: string;
  textSize: string;
}

export interface FrameLayout {
  font: string;
  fontSize: number;
  lineHeight: number;
  lines: string[];
  captionHeight: number;
  captionTop: number;
  screen: { x: number; y: number; w: number; h: number };
  bezel: number;
  radius: number;
}

// Every measure is a fraction of the canvas, so a preview is the export scaled.
export function frameLayout(input: FrameInput, measure: (font: string, s: string) => number): FrameLayout {
  const W = input.width;
  const H = input.height;
  const F = W * 0.064 * textScale(input.textSize);
  const L = F * 1.2;
  const font = captionFont(F);
  const lines = input.caption.trim() ? wrapCaption(input.caption, W * 0.84, (s) => measure(font, s)) : [];
  const captioned = lines.length > 0;
  const C = captioned ? Math.min(lines.length * L + F * 0.12, H * 0.24) : 0;

  const ratio = input.imageHeight > 0 ? input.imageWidth / input.imageHeight : 1;
  let h = (captioned ? 0.72 : 0.84) * H;
  let w = h * ratio;
  if (w > 0.86 * W) {
    w = 0.86 * W;
    h = w / ratio;
  }
  const G = 0.03 * H;
  const T = captioned ? (H - (h + G + C)) / 2 : (H - h) / 2;
  const captionOnTop = captioned && input.position !== 'bottom';
  const screenY = captionOnTop ? T + C + G : T;
  const captionTop = captionOnTop ? T : T + h + G;
  const B = w * 0.018;
  return {
    font,
    fontSize: F,
    lineHeight: L,
    lines,
    captionHeight: C,
    captionTop,
    screen: { x: (W - w) / 2, y: screenY, w, h },
    bezel: B,
    radius: w * 0.135,
  };
}

// The preview's pixel size for a card of `cssWidth` at `ratio` device pixels.
export function previewPixels(
  cssWidth: number,
  ratio: number | undefined,
  size: string,
): { width: number; height: number } {
  const dpr = Math.min(ratio || 1, 2);
  const { width, height } = exportSize(size);
  const w = Math.max(1, Math.round(cssWidth * dpr));
  return { width: w, height: Math.round((height / width) * w) };
}

export function exportNote(count: number, folder: string): string {
  return `Exported ${count} screenshot${count > 1 ? 's' : ''} to ${folder}`;
}
