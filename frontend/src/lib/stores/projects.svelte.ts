// The projects on this machine, as the backend last listed them.
import * as commands from '../commands';
import { navigationStore, type NavigationStore } from './navigation.svelte';
import type { Project } from '../types';

export class ProjectsStore {
  list = $state.raw<Project[]>([]);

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
      const list = await commands.list_projects();
      if (Array.isArray(list)) this.list = list.filter(isProject);
    } catch {
      // The list stays as it was.
    }
  }
}

function isProject(value: unknown): value is Project {
  if (!value || typeof value !== 'object') return false;
  const p = value as Partial<Project>;
  return typeof p.id === 'string' && typeof p.name === 'string';
}

export const projectsStore = new ProjectsStore(navigationStore);
