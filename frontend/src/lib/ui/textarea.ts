// The look of the page's framed text areas, and when a text is over its limit.
import clsx from 'clsx';

// `lg` fits dialogs, `md` the cards' fields, `sm` the screenshot captions.
export type TextareaSize = 'sm' | 'md' | 'lg';

// `drag`: the reader drags it taller; `fit`: as tall as its text; `fixed`:
// the rows it was given; `free`: the browser's own handle, both ways.
export type Growth = 'drag' | 'fit' | 'fixed' | 'free';

const sizes: Record<TextareaSize, string> = {
  sm: 'px-2 py-1 text-xs',
  md: 'px-2.5 py-1.5 text-sm',
  lg: 'px-3 py-2 text-sm',
};

const growths: Record<Growth, string> = {
  drag: 'resize-y',
  fit: 'resize-none overflow-hidden',
  fixed: 'resize-none',
  free: '',
};

// Lengths in UTF-16 code units, the page's own string length.
export function overLimit(text: string, limit: number | undefined): boolean {
  return limit !== undefined && text.length > limit;
}

export function textareaClass(size: TextareaSize, growth: Growth, over: boolean): string {
  return clsx(
    'rounded-lg border bg-transparent',
    over ? 'border-destructive' : 'border-input',
    sizes[size],
    growths[growth],
  );
}
