// Stores App Store copy edits with one request in flight per project: an edit
// made meanwhile waits, and only the newest waiting one is sent when the
// request answers, so the last edit is the one stored. A refused save is
// reported, saying what was not saved; the edit stays in the card and goes
// with the next one.
import { set_aso } from '../../lib/commands';
import { messageOf } from '../../lib/bridge';
import { errorStore } from '../../lib/stores/error.svelte';
import * as texts from '../../lib/texts';
import type { AsoContent } from '../../lib/types';

type Send = (projectId: string, aso: AsoContent) => Promise<unknown>;
type Report = (message: string) => void;

export class CopySaver {
  #send: Send;
  #report: Report;
  #inFlight = new Set<string>();
  #pending = new Map<string, AsoContent>();

  constructor(send: Send, report: Report) {
    this.#send = send;
    this.#report = report;
  }

  save(projectId: string, aso: AsoContent): void {
    if (this.#inFlight.has(projectId)) {
      this.#pending.set(projectId, aso);
      return;
    }
    this.#inFlight.add(projectId);
    void this.#run(projectId, aso);
  }

  async #run(projectId: string, aso: AsoContent): Promise<void> {
    let next: AsoContent | undefined = aso;
    while (next) {
      await this.#send(projectId, next).catch((e: unknown) => this.#report(texts.copyNotSaved(messageOf(e))));
      next = this.#pending.get(projectId);
      this.#pending.delete(projectId);
    }
    this.#inFlight.delete(projectId);
  }
}

// The page's one saver, so edits of a project stay in order across tab visits.
export const copySaver = new CopySaver(
  (projectId, aso) => set_aso(projectId, aso),
  (message) => errorStore.report(message),
);
