// The Config screen's actions: renaming and deleting the project, and
// connecting it to a service, which saves its keys and tells the project's
// conversation what happened.
import * as commands from '../commands';
import * as texts from '../texts';
import { messageOf } from '../bridge';
import { numberOf } from '../answers';
import { accountStore, type AccountStore } from './account.svelte';
import { agentStore, type AgentStore } from './agent.svelte';
import { errorStore, type ErrorStore } from './error.svelte';
import { navigationStore, type NavigationStore } from './navigation.svelte';
import { projectsStore, type ProjectsStore } from './projects.svelte';
import { buildStore, settle, type BuildStore } from './build.svelte';

export interface ConfigDeps {
  navigation: NavigationStore;
  agent: AgentStore;
  account: AccountStore;
  projects: ProjectsStore;
  errors: ErrorStore;
  build: BuildStore;
}

export class ConfigStore {
  #deps: ConfigDeps;

  constructor(deps: ConfigDeps) {
    this.#deps = deps;
  }

  get #build(): BuildStore {
    return this.#deps.build;
  }

  async renameProject(text: string): Promise<void> {
    const name = text.trim();
    const id = this.#deps.navigation.project;
    if (!id || !name) return;
    this.#deps.account.markDirty();
    try {
      await commands.rename_project(id, name);
    } catch (e) {
      this.#deps.errors.report(messageOf(e));
      return;
    }
    await this.#deps.projects.load();
    await this.#deps.account.doSync();
  }

  // Deletes the open project here, then its cloud copy. A project the
  // backend did not delete stays open: the answer is why, for the page to say
  // where the deletion was asked. Once it has left the list it is deleted,
  // whatever the answer said: the page goes Home, the cloud copy follows, and
  // what was left undone goes to the toast.
  async deleteCurrent(): Promise<string | null> {
    const id = this.#deps.navigation.project;
    if (!id) return null;
    const said: string[] = [];
    try {
      await commands.delete_project(id);
    } catch (e) {
      const reason = messageOf(e);
      // A list that cannot be read leaves the project listed: not deleted.
      await this.#deps.projects.load();
      if (this.#deps.projects.find(id)) return texts.projectNotDeleted(reason);
      said.push(reason);
    }
    if (this.#deps.navigation.project === id && this.#deps.navigation.route === 'project')
      this.#deps.navigation.go('home');
    await this.#deps.projects.load();
    try {
      await commands.delete_cloud_project(id);
    } catch (e) {
      // Left unsaid, the next sync would bring the project back.
      said.push(texts.cloudCopyNotDeleted(messageOf(e)));
    }
    await this.#deps.projects.load();
    if (said.length) this.#deps.errors.report(said.join('\n'));
    return null;
  }

  async connectSupabase(address: string, key: string): Promise<void> {
    const url = address.trim();
    const anonKey = key.trim();
    const id = this.#deps.navigation.project;
    const engine = this.#deps.agent.engine;
    if (!id || !engine || this.#build.isBuilding(id) || !url || !anonKey) return;
    this.#deps.navigation.setTab('build');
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
    void this.#deps.account.doSync();
  }

  async connectSuperwall(key: string): Promise<void> {
    const value = key.trim();
    const id = this.#deps.navigation.project;
    if (!id || !value) return;
    this.#deps.navigation.setTab('build');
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

export const configStore = new ConfigStore({
  navigation: navigationStore,
  agent: agentStore,
  account: accountStore,
  projects: projectsStore,
  errors: errorStore,
  build: buildStore,
});
