// Draws one launch post (1080 × 1350) on a 2D context.
import {
  HANDLE_FONT,
  HEADLINE_FONT,
  MARGIN,
  PHONE_H,
  PHONE_W,
  PHONE_X,
  POST_H,
  POST_W,
  handleOf,
  postColours,
  postLayout,
} from './brand_rules';
import type { BrandKit } from '../../lib/types';

export interface PostInput {
  headline: string;
  kit: BrandKit;
  screenshot: HTMLImageElement | null;
  icon: HTMLImageElement | null;
}

function rounded(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number): void {
  ctx.beginPath();
  ctx.roundRect(x, y, w, h, r);
}

export function drawPost(ctx: CanvasRenderingContext2D, input: PostInput): void {
  const colours = postColours(input.kit);
  ctx.save();
  const gradient = ctx.createLinearGradient(0, 0, POST_W, POST_H);
  gradient.addColorStop(0, colours.base);
  gradient.addColorStop(1, colours.end);
  ctx.fillStyle = gradient;
  ctx.fillRect(0, 0, POST_W, POST_H);

  ctx.fillStyle = colours.text;
  ctx.textBaseline = 'top';
  ctx.font = HEADLINE_FONT;
  const layout = postLayout(input.headline, (s) => ctx.measureText(s).width);
  for (const line of layout.lines) ctx.fillText(line.text, MARGIN, line.y);

  const x = PHONE_X;
  const y = layout.phoneY;
  ctx.save();
  ctx.shadowColor = 'rgba(0,0,0,0.35)';
  ctx.shadowBlur = 60;
  ctx.shadowOffsetY = 28;
  ctx.fillStyle = '#0c0c0c';
  rounded(ctx, x - 16, y - 16, PHONE_W + 32, PHONE_H + 32, 56);
  ctx.fill();
  ctx.restore();

  ctx.save();
  rounded(ctx, x, y, PHONE_W, PHONE_H, 44);
  ctx.clip();
  const shot = input.screenshot;
  if (shot && shot.naturalWidth > 0 && shot.naturalHeight > 0) {
    const scale = Math.max(PHONE_W / shot.naturalWidth, PHONE_H / shot.naturalHeight);
    const w = shot.naturalWidth * scale;
    const h = shot.naturalHeight * scale;
    ctx.drawImage(shot, x + (PHONE_W - w) / 2, y + (PHONE_H - h) / 2, w, h);
  } else {
    ctx.fillStyle = colours.screen;
    ctx.fillRect(x, y, PHONE_W, PHONE_H);
    if (input.icon) {
      rounded(ctx, 457, y + 277, 166, 166, 166 * 0.22);
      ctx.clip();
      ctx.drawImage(input.icon, 457, y + 277, 166, 166);
    }
  }
  ctx.restore();

  if (input.icon) {
    ctx.save();
    ctx.beginPath();
    ctx.arc(90 + 32, 1196 + 32, 32, 0, Math.PI * 2);
    ctx.clip();
    ctx.drawImage(input.icon, 90, 1196, 64, 64);
    ctx.restore();
  }
  ctx.fillStyle = colours.text;
  ctx.textBaseline = 'middle';
  ctx.font = HANDLE_FONT;
  ctx.fillText(`@${handleOf(input.kit)}`, input.icon ? 174 : 90, 1230);
  ctx.restore();
}

// Loads an image address; resolves to null when it cannot be read.
export function loadImage(src: string): Promise<HTMLImageElement | null> {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => resolve(null);
    img.src = src;
  });
}
