// Stores App Store copy edits with one request in flight per project: an edit
// made meanwhile waits, and only the newest waiting one is sent when the
// request answers, so the last edit is the one stored. The newest edit stays
// here until it is stored, so the card shows it again when it is built anew;
// a refused save is reported, and the edit is kept with the refusal until a
// later edit is stored or the user discards it.
import { SvelteMap } from 'svelte/reactivity';
import { set_aso } from '../../lib/commands';
import { messageOf } from '../../lib/bridge';
import { errorStore } from '../../lib/stores/error.svelte';
import * as texts from '../../lib/texts';
import type { AsoContent } from '../../lib/types';

type Send = (projectId: string, aso: AsoContent) => Promise<unknown>;
type Report = (message: string) => void;

// A project's newest edit not yet stored, and why its last save was refused
// (empty while none was).
export interface Unsaved {
  copy: AsoContent;
  refusal: string;
}

export class CopySaver {
  #send: Send;
  #report: Report;
  #unsaved = new SvelteMap<string, Unsaved>();
  // eslint-disable-next-line svelte/prefer-svelte-reactivity -- bookkeeping, never shown
  #inFlight = new Set<string>();
  // eslint-disable-next-line svelte/prefer-svelte-reactivity -- bookkeeping, never shown
  #pending = new Map<string, AsoContent>();

  constructor(send: Send, report: Report) {
    this.#send = send;
    this.#report = report;
  }

  unsaved(projectId: string): Unsaved | undefined {
    return this.#unsaved.get(projectId);
  }

  save(projectId: string, aso: AsoContent): void {
    this.#unsaved.set(projectId, { copy: aso, refusal: this.#unsaved.get(projectId)?.refusal ?? '' });
    if (this.#inFlight.has(projectId)) {
      this.#pending.set(projectId, aso);
      return;
    }
    this.#inFlight.add(projectId);
    void this.#run(projectId, aso);
  }

  // Drops the project's unsaved edit; the stored copy is what stands.
  discard(projectId: string): void {
    this.#unsaved.delete(projectId);
    this.#pending.delete(projectId);
  }

  async #run(projectId: string, aso: AsoContent): Promise<void> {
    let next: AsoContent | undefined = aso;
    while (next) {
      const sent: AsoContent = next;
      try {
        await this.#send(projectId, sent);
        if (this.#unsaved.get(projectId)?.copy === sent) this.#unsaved.delete(projectId);
      } catch (e) {
        const refusal = texts.copyNotSaved(messageOf(e));
        const kept = this.#unsaved.get(projectId);
        if (kept) this.#unsaved.set(projectId, { ...kept, refusal });
        this.#report(refusal);
      }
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
