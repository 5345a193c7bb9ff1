// The application-wide store: the screen and project shown, the agent choice,
// the signed-in user and sync state, and the flags of the overlays. Every
// component reads its fields directly; actions replace the fields they change.
import * as commands from '../commands';
import * as storage from '../storage';
import { messageOf } from '../bridge';
import { recordOf, textOf, textsOf } from '../answers';
import type { FeedbackCategory, GithubState, Project, Route, SyncState, Tab, User } from '../types';

export class AppStore {
  route = $state<Route>('home');
  project = $state('');
  tab = $state<Tab>('build');
  newPrompt = $state('');
  projects = $state.raw<Project[]>([]);
  engines = $state.raw<string[]>([]);
  engine = $state('');
  model = $state('');
  user = $state.raw<User | null>(null);
  isAdmin = $state(false);
  syncState = $state<SyncState>('off');
  sidebarCollapsed = $state(false);
  onboarding = $state(true);
  feedbackOpen = $state(false);
  feedbackCategory = $state<FeedbackCategory>('idea');
  screenshotsOpen = $state(false);
  updateReady = $state<string | null>(null);
  github = $state.raw<GithubState | null>(null);
  targetDevice = $state<string | null>(null);
  error = $state<string | null>(null);

  constructor() {
    const agent = storage.readAgent();
    this.engine = agent.engine;
    this.model = agent.model;
    this.sidebarCollapsed = storage.readSidebarCollapsed();
    this.onboarding = !storage.readOnboarded();
  }

  go(route: Route): void {
    this.route = route;
  }

  openProject(id: string): void {
    this.project = id;
    this.tab = 'build';
    this.route = 'project';
  }

  setTab(tab: Tab): void {
    this.tab = tab;
  }

  setEngine(id: string): void {
    storage.writeAgent({ engine: id, model: '' });
    this.engine = id;
    this.model = '';
  }

  setModel(text: string): void {
    storage.writeAgent({ engine: this.engine, model: text });
    this.model = text;
  }

  setNewPrompt(text: string): void {
    this.newPrompt = text;
  }

  setTargetDevice(udid: string | null): void {
    this.targetDevice = udid;
  }

  setUpdateReady(version: string | null): void {
    this.updateReady = version;
  }

  setGithub(payload: GithubState | null): void {
    this.github = payload;
  }

  toggleSidebar(): void {
    this.sidebarCollapsed = !this.sidebarCollapsed;
    storage.writeSidebarCollapsed(this.sidebarCollapsed);
  }

  reportError(text: string): void {
    this.error = text;
  }

  clearError(): void {
    this.error = null;
  }

  markDirty(): void {
    if (this.user) this.syncState = 'pending';
  }

  finishOnboarding(): void {
    storage.writeOnboarded();
    this.onboarding = false;
  }

  openFeedback(category?: FeedbackCategory): void {
    this.feedbackOpen = true;
    if (category) this.feedbackCategory = category;
  }

  closeFeedback(): void {
    this.feedbackOpen = false;
  }

  openScreenshots(): void {
    this.screenshotsOpen = true;
  }

  closeScreenshots(): void {
    this.screenshotsOpen = false;
  }

  currentName(): string {
    return this.find(this.project)?.name ?? '';
  }

  find(id: string): Project | undefined {
    return this.projects.find((p) => p.id === id);
  }

  async signIn(provider: string): Promise<void> {
    let user: User;
    try {
      user = await commands.sign_in(provider);
    } catch (e) {
      this.reportError(messageOf(e));
      return;
    }
    this.user = asUser(user);
    await this.refreshAdmin();
    await this.doSync();
  }

  async signOut(): Promise<void> {
    this.user = null;
    this.syncState = 'off';
    this.isAdmin = false;
    await commands.sign_out().catch(() => {});
  }

  async refreshAdmin(): Promise<void> {
    try {
      this.isAdmin = (await commands.check_admin()) === true;
    } catch {
      // The flag stays as it was.
    }
  }

  async doSync(): Promise<void> {
    if (!this.user) return;
    this.syncState = 'syncing';
    try {
      await commands.sync();
    } catch (e) {
      // A sync that left something out did the rest: its message names each
      // part, and the projects it restored are listed.
      this.syncState = 'error';
      this.reportError(messageOf(e));
      await this.loadProjects();
      return;
    }
    this.syncState = 'synced';
    await this.loadProjects();
  }

  async loadUser(): Promise<void> {
    let user: User | null;
    try {
      user = await commands.current_user();
    } catch {
      return;
    }
    this.user = asUser(user);
    if (this.user) {
      await this.refreshAdmin();
      await this.doSync();
    }
  }

  // Keeps the stored agent when it is still installed; otherwise picks the
  // first installed one with its default model.
  async loadEngines(): Promise<void> {
    let list: string[];
    try {
      list = await commands.list_engines();
    } catch {
      return;
    }
    const installed = textsOf(list);
    if (this.engine === '' || !installed.includes(this.engine)) {
      this.engine = installed[0] ?? '';
      this.model = '';
      storage.writeAgent({ engine: this.engine, model: this.model });
    }
    this.engines = installed;
  }

  async loadProjects(): Promise<void> {
    try {
      const list = await commands.list_projects();
      if (Array.isArray(list)) this.projects = list.filter(isProject);
    } catch {
      // The list stays as it was.
    }
  }

  async renameProject(text: string): Promise<void> {
    const name = text.trim();
    const id = this.project;
    if (!id || !name) return;
    this.markDirty();
    try {
      await commands.rename_project(id, name);
    } catch (e) {
      this.reportError(messageOf(e));
      return;
    }
    await this.loadProjects();
    await this.doSync();
  }

  async deleteCurrent(): Promise<void> {
    const id = this.project;
    if (!id) return;
    this.go('home');
    try {
      await commands.delete_project(id);
    } catch (e) {
      // The cloud copy goes only after the local one did.
      this.reportError(messageOf(e));
      await this.loadProjects();
      return;
    }
    try {
      await commands.delete_cloud_project(id);
    } catch (e) {
      // Left unsaid, the next sync would bring the project back.
      this.reportError(messageOf(e));
    }
    await this.loadProjects();
  }

  async cleanBuild(id: string): Promise<void> {
    try {
      await commands.clean_build(id);
    } catch (e) {
      this.reportError(messageOf(e));
    }
  }
}

function asUser(value: unknown): User | null {
  if (!value || typeof value !== 'object') return null;
  const u = value as Partial<User>;
  const meta = recordOf(u.user_metadata);
  return {
    id: textOf(u.id),
    email: textOf(u.email),
    user_metadata: {
      avatar_url: textOf(meta.avatar_url),
      picture: textOf(meta.picture),
    },
  };
}

function isProject(value: unknown): value is Project {
  if (!value || typeof value !== 'object') return false;
  const p = value as Partial<Project>;
  return typeof p.id === 'string' && typeof p.name === 'string';
}

export const appStore = new AppStore();
