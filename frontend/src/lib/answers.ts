// Lenient readers of the fields of a backend answer: a field of the wrong
// kind reads as empty, so a damaged row never breaks a screen.

export function recordOf(value: unknown): Record<string, unknown> {
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

export function textOf(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

// A text, or what stands in for a missing one.
export function textOr<T>(value: unknown, fallback: T): string | T {
  return typeof value === 'string' ? value : fallback;
}

export function numberOf(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

// Ids arrive as text or as numbers.
export function idOf(value: unknown): string {
  return typeof value === 'number' ? String(value) : textOf(value);
}

// Only the texts of a list; anything else in it is dropped.
export function textsOf(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((s): s is string => typeof s === 'string') : [];
}

export function listOf<T>(value: unknown, read: (v: unknown) => T): T[] {
  return Array.isArray(value) ? value.map(read) : [];
}
