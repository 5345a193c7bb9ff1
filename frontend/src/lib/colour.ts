// Colour texts that come from outside (the AI's palette, a picker) reach a
// style property or a canvas only when they read as one CSS colour.

const HEX = /^#(?:[0-9a-fA-F]{3,4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$/;
const FUNCTIONAL = /^(?:rgb|rgba|hsl|hsla)\([0-9.,%\s/+-]*(?:deg)?[0-9.,%\s/+-]*\)$/i;
const NAMED = /^[a-zA-Z]{3,20}$/;

export function isColour(text: unknown): text is string {
  if (typeof text !== 'string') return false;
  const t = text.trim();
  if (t !== text || !(HEX.test(t) || FUNCTIONAL.test(t) || NAMED.test(t))) return false;
  // The browser has the last word where it can give one.
  if (typeof CSS !== 'undefined' && typeof CSS.supports === 'function') return CSS.supports('color', t);
  return true;
}

export function colourOr(text: unknown, fallback: string): string {
  return isColour(text) ? text : fallback;
}
