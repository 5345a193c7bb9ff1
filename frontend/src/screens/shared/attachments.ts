// Images attached to a prompt or to feedback, read from dropped or chosen files.
import type { ImageInput } from '../../lib/types';

export const MAX_IMAGE_BYTES = 8_388_608;

export function acceptable(file: { type: string; size: number }, maxBytes = MAX_IMAGE_BYTES): boolean {
  return file.type.startsWith('image/') && file.size <= maxBytes;
}

// Reads every acceptable file as a data: URL and hands each over, with the
// file it came from, as its read finishes, so they arrive in the order the
// reads end. Other files, and files that cannot be read, add nothing.
export function readImages(
  files: Iterable<File> | ArrayLike<File>,
  onRead: (image: ImageInput, file: File) => void,
  maxBytes = MAX_IMAGE_BYTES,
): void {
  for (const file of Array.from(files)) {
    if (!acceptable(file, maxBytes)) continue;
    const reader = new FileReader();
    reader.onload = () => {
      if (typeof reader.result === 'string') onRead({ name: file.name, data: reader.result }, file);
    };
    reader.readAsDataURL(file);
  }
}

export function isImageData(data: string): boolean {
  return data.startsWith('data:image/');
}
