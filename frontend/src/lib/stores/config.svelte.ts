// The Config screen's actions that connect a project to a service: each
// saves its keys and tells the project's conversation what happened.
import * as commands from '../commands';
import * as texts from '../texts';
import { messageOf } from '../bridge';
import { numberOf } from '../answers';
import { appStore, type AppStore } from './app.svelte';
import { buildStore, settle, type BuildStore } from './build.svelte';

export interface ConfigDeps {
  app: AppStore;
  build: BuildStore;
}

export class ConfigStore {
  #deps: ConfigDeps;

  constructor(deps: ConfigDeps) {
    this.#deps = deps;
  }

  get #app(): AppStore {
    return this.#deps.app;
  }

  get #build(): BuildStore {
    return this.#deps.build;
  }

  async connectSupabase(address: string, key: string): Promise<void> {
    const url = address.trim();
    const anonKey = key.trim();
    const id = this.#app.project;
    const engine = this.#app.engine;
    if (!id || !engine || this.#build.isBuilding(id) || !url || !anonKey) return;
    this.#app.setTab('build');
    this.#build.addMessage(id, { role: 'user', text: texts.CONNECT_SUPABASE });
    try {
      await commands.set_env(id, 'SUPABASE_URL', url);
      await commands.set_env(id, 'SUPABASE_ANON_KEY', anonKey);
    } catch (e) {
      this.#build.addMessage(id, { role: 'agent', text: texts.SUPABASE_KEYS_FAILED + messageOf(e), state: 'failed' });
      return;
    }
    await this.#build.buildRun('integrate_app', engine, id, texts.WIRING_PROMPT, []);

    // The database step runs without the running mark, so it blocks nothing.
    this.#build.update(id, { status: texts.SETTING_UP_DATABASE });
    const provisioned = await settle(() => commands.provision_supabase(id));
    this.#build.update(id, { status: '', log: '' });
    if (provisioned.ok) {
      const outcome = provisioned.value as { applied?: unknown; statements?: unknown } | null;
      if (outcome?.applied === true) {
        const count = numberOf(outcome.statements);
        this.#build.addMessage(id, { role: 'agent', text: texts.databaseReady(count), state: 'ok' });
      }
    } else {
      this.#build.addMessage(id, {
        role: 'agent',
        text: texts.SUPABASE_SETUP_FAILED + provisioned.message,
        state: 'failed',
      });
    }
    void this.#app.doSync();
  }

  async connectSuperwall(key: string): Promise<void> {
    const value = key.trim();
    const id = this.#app.project;
    if (!id || !value) return;
    this.#app.setTab('build');
    this.#build.addMessage(id, { role: 'user', text: texts.CONNECT_SUPERWALL });
    try {
      await commands.set_env(id, 'SUPERWALL_API_KEY', value);
    } catch (e) {
      this.#build.addMessage(id, { role: 'agent', text: texts.SUPERWALL_KEY_FAILED + messageOf(e), state: 'failed' });
      return;
    }
    this.#build.addMessage(id, { role: 'agent', text: texts.SUPERWALL_LIVE, state: 'plain' });
  }
}

export const configStore = new ConfigStore({ app: appStore, build: buildStore });
