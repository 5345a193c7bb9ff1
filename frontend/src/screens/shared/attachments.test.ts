import { describe, expect, it, vi } from 'vitest';
import { MAX_IMAGE_BYTES, acceptable, readImages } from './attachments';

describe('attachments', () => {
  it.each([
    { type: 'image/png', size: 1, ok: true },
    { type: 'image/jpeg', size: MAX_IMAGE_BYTES, ok: true },
    { type: 'image/jpeg', size: MAX_IMAGE_BYTES + 1, ok: false },
    { type: 'application/pdf', size: 10, ok: false },
    { type: '', size: 10, ok: false },
  ])('$type of $size bytes: $ok', ({ type, size, ok }) => {
    expect(acceptable({ type, size })).toBe(ok);
  });

  it('reads images as data URLs and skips the rest', async () => {
    const seen: { name: string; data: string }[] = [];
    const big = new File([new Uint8Array(MAX_IMAGE_BYTES + 1)], 'big.png', { type: 'image/png' });
    readImages(
      [new File(['hi'], 'a.png', { type: 'image/png' }), new File(['x'], 'notes.txt', { type: 'text/plain' }), big],
      (image) => seen.push(image),
    );
    await vi.waitFor(() => expect(seen).toHaveLength(1));
    expect(seen[0]).toEqual({ name: 'a.png', data: 'data:image/png;base64,aGk=' });
  });

  it('reads up to the limit it is given and hands over each file', async () => {
    const seen: { name: string; type: string }[] = [];
    const files = [
      new File([new Uint8Array(MAX_IMAGE_BYTES + 1)], 'fits.png', { type: 'image/png' }),
      new File([new Uint8Array(MAX_IMAGE_BYTES + 2)], 'over.png', { type: 'image/png' }),
    ];
    readImages(files, (image, file) => seen.push({ name: image.name, type: file.type }), MAX_IMAGE_BYTES + 1);
    await vi.waitFor(() => expect(seen).toHaveLength(1));
    expect(seen[0]).toEqual({ name: 'fits.png', type: 'image/png' });
  });
});
