import * as texts from '../../lib/texts';

// The log overlay's text for a log as last read (null before the first read).
export function shownLog(log: string | null): string {
  if (log === null) return texts.LOADING;
  if (log.trim() === '') return texts.NO_OUTPUT;
  return log;
}

export const CONSOLE_REFRESH_MS = 1000;
