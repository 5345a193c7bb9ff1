// The Ship screen's actions: signing, uploading and the App Store Connect
// step, shown in the project's status line.
import * as commands from '../commands';
import * as texts from '../texts';
import { openUrl } from '../bridge';
import { textOf } from '../answers';
import { navigationStore, type NavigationStore } from './navigation.svelte';
import { projectsStore, type ProjectsStore } from './projects.svelte';
import { buildStore, settle, type BuildStore } from './build.svelte';

export interface ShipDeps {
  navigation: NavigationStore;
  projects: ProjectsStore;
  build: BuildStore;
  writeClipboard: (text: string) => Promise<void>;
  openLink: (url: string) => Promise<void>;
}

export class ShipStore {
  #deps: ShipDeps;

  constructor(deps: ShipDeps) {
    this.#deps = deps;
  }

  get #build(): BuildStore {
    return this.#deps.build;
  }

  ship(): Promise<void> {
    return this.#publish(
      (id) => commands.ship(id),
      (answer) => texts.shipped(String((answer as { ipa_path?: unknown } | null)?.ipa_path ?? '')),
    );
  }

  upload(): Promise<void> {
    return this.#publish((id) => commands.upload(id), textOf);
  }

  async createApp(): Promise<void> {
    const id = this.#deps.navigation.project;
    const bundleId = this.#deps.projects.find(id)?.bundle_id;
    if (!bundleId) return;
    await this.#deps.writeClipboard(bundleId).catch(() => {});
    await this.#deps.openLink(texts.APP_STORE_CONNECT_APPS).catch(() => {});
    this.#build.update(id, { status: texts.bundleCopied(bundleId) });
  }

  // Ship and upload use the running mark, status line, live log and stop
  // mark, but add no message and leave the status and log in place.
  async #publish(call: (id: string) => Promise<unknown>, done: (answer: unknown) => string): Promise<void> {
    const id = this.#deps.navigation.project;
    if (!id || this.#build.isBuilding(id)) return;
    this.#build.update(id, { building: true, status: texts.STARTING, endHeard: false });
    const result = await settle(() => call(id));
    const status = result.ok ? done(result.value) : result.message;
    const stopped = this.#build.takeStop(id);
    this.#build.update(id, {
      status: stopped ? texts.STOPPED : status,
      building: false,
      // The backend's last phase said it was signed or uploaded.
      endHeard: result.ok && !stopped,
    });
  }
}

function writeClipboard(text: string): Promise<void> {
  return navigator.clipboard ? navigator.clipboard.writeText(text) : Promise.reject(new Error('no clipboard'));
}

export const shipStore = new ShipStore({
  navigation: navigationStore,
  projects: projectsStore,
  build: buildStore,
  writeClipboard,
  openLink: openUrl,
});
