// The projects on this machine, as the backend last listed them.
import * as commands from '../commands';
import { navigationStore, type NavigationStore } from './navigation.svelte';
import type { Project, UnreadableProject } from '../types';

export class ProjectsStore {
  list = $state.raw<Project[]>([]);
  // Folders the backend listed with the reason their manifest could not be
  // read; never in `list`, so nothing opens them.
  unreadable = $state.raw<UnreadableProject[]>([]);

  #navigation: NavigationStore;

  constructor(navigation: NavigationStore) {
    this.#navigation = navigation;
  }

  find(id: string): Project | undefined {
    return this.list.find((p) => p.id === id);
  }

  // The name of the project open, empty when none is.
  currentName(): string {
    return this.find(this.#navigation.project)?.name ?? '';
  }

  async load(): Promise<void> {
    try {
      const list: unknown = await commands.list_projects();
      if (!Array.isArray(list)) return;
      this.list = list.filter((p) => isProject(p) && !isUnreadable(p)) as Project[];
      this.unreadable = list.filter(isUnreadable);
    } catch {
      // The list stays as it was.
    }
  }
}

function isUnreadable(value: unknown): value is UnreadableProject {
  return isProject(value) && typeof (value as Partial<UnreadableProject>).error === 'string';
}

function isProject(value: unknown): value is Project {
  if (!value || typeof value !== 'object') return false;
  const p = value as Partial<Project>;
  return typeof p.id === 'string' && typeof p.name === 'string';
}

export const projectsStore = new ProjectsStore(navigationStore);
