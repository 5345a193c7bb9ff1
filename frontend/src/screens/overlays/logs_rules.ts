import * as texts from '../../lib/texts';

// The backend's answers to a read of a log that is not there yet: no log,
// rather than one that could not be read.
const NOTHING_YET: readonly string[] = [texts.NO_BUILD_LOG, texts.NO_CONSOLE_OUTPUT];

export interface ShownLog {
  // What the panel shows.
  text: string;
  // The log itself, when `text` is one; null for a placeholder.
  log: string | null;
  // Why the log could not be read, said where the log would be.
  failure: string;
}

// The log overlay's text for a log as last read (null before the first read)
// and the failure of that read, if it failed.
export function shownLog(log: string | null, failure: string | null = null): ShownLog {
  if (failure !== null) {
    if (NOTHING_YET.includes(failure)) return { text: failure, log: null, failure: '' };
    return { text: '', log: null, failure };
  }
  if (log === null) return { text: texts.LOADING, log: null, failure: '' };
  if (log.trim() === '') return { text: texts.NO_OUTPUT, log: null, failure: '' };
  return { text: log, log, failure: '' };
}

export const CONSOLE_REFRESH_MS = 1000;
