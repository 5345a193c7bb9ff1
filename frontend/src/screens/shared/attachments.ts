// Images attached to a prompt, read from dropped or chosen files.
import type { ImageInput } from '../../lib/types';

export const MAX_IMAGE_BYTES = 8_388_608;

export function acceptable(file: { type: string; size: number }): boolean {
  return file.type.startsWith('image/') && file.size <= MAX_IMAGE_BYTES;
}

// Reads every acceptable file as a data: URL and hands each over as its read
// finishes, so they arrive in the order the reads end. Other files, and files
// that cannot be read, add nothing.
export function readImages(files: Iterable<File> | ArrayLike<File>, onRead: (image: ImageInput) => void): void {
  for (const file of Array.from(files)) {
    if (!acceptable(file)) continue;
    const reader = new FileReader();
    reader.onload = () => {
      if (typeof reader.result === 'string') onRead({ name: file.name, data: reader.result });
    };
    reader.readAsDataURL(file);
  }
}

export function isImageData(data: string): boolean {
  return data.startsWith('data:image/');
}
