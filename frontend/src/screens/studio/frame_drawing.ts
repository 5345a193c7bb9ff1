// Draws one framed screenshot; previews and exports both use it.
import { captionColour, frameLayout, gradientEnds } from './studio_rules';

export interface DrawInput {
  image: CanvasImageSource;
  imageWidth: number;
  imageHeight: number;
  width: number;
  height: number;
  bg: string;
  gradient: boolean;
  caption: string;
  position: string;
  textSize: string;
}

export function drawFrame(ctx: CanvasRenderingContext2D, d: DrawInput): void {
  const W = d.width;
  const H = d.height;
  const layout = frameLayout(
    {
      width: W,
      height: H,
      imageWidth: d.imageWidth,
      imageHeight: d.imageHeight,
      caption: d.caption,
      position: d.position,
      textSize: d.textSize,
    },
    (font, s) => {
      ctx.font = font;
      return ctx.measureText(s).width;
    },
  );
  ctx.save();
  ctx.clearRect(0, 0, W, H);
  if (d.gradient) {
    const ends = gradientEnds(d.bg);
    const g = ctx.createLinearGradient(0, 0, 0, H);
    g.addColorStop(0, ends.top);
    g.addColorStop(1, ends.bottom);
    ctx.fillStyle = g;
  } else {
    ctx.fillStyle = d.bg;
  }
  ctx.fillRect(0, 0, W, H);

  const { x, y, w, h } = layout.screen;
  const B = layout.bezel;
  ctx.save();
  ctx.shadowColor = 'rgba(0,0,0,0.5)';
  ctx.shadowBlur = W * 0.05;
  ctx.shadowOffsetY = H * 0.012;
  ctx.fillStyle = '#050507';
  ctx.beginPath();
  ctx.roundRect(x - B, y - B, w + 2 * B, h + 2 * B, layout.radius + B);
  ctx.fill();
  ctx.restore();

  ctx.save();
  ctx.beginPath();
  ctx.roundRect(x, y, w, h, layout.radius);
  ctx.clip();
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = 'high';
  ctx.drawImage(d.image, x, y, w, h);
  ctx.restore();

  if (layout.lines.length) {
    ctx.fillStyle = captionColour(d.bg);
    ctx.font = layout.font;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'top';
    let top = layout.captionTop;
    for (const line of layout.lines) {
      ctx.fillText(line, W / 2, top);
      top += layout.lineHeight;
    }
  }
  ctx.restore();
}
