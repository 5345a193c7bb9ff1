// Where the user is: the screen, the project open and its tab, and whether
// the sidebar is folded away (remembered across launches).
import * as storage from '../storage';
import type { Route, Tab } from '../types';

export class NavigationStore {
  route = $state<Route>('home');
  project = $state('');
  tab = $state<Tab>('build');
  sidebarCollapsed = $state(false);

  constructor() {
    this.sidebarCollapsed = storage.readSidebarCollapsed();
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

  toggleSidebar(): void {
    this.sidebarCollapsed = !this.sidebarCollapsed;
    storage.writeSidebarCollapsed(this.sidebarCollapsed);
  }
}

export const navigationStore = new NavigationStore();
