// Fresh copies of the stores other stores lean on, wired as the page wires
// its own, so a test starts from nothing and can set what it needs.
import { AccountStore } from '../stores/account.svelte';
import { AgentStore } from '../stores/agent.svelte';
import { DeviceStore } from '../stores/device.svelte';
import { ErrorStore } from '../stores/error.svelte';
import { NavigationStore } from '../stores/navigation.svelte';
import { ProjectsStore } from '../stores/projects.svelte';

export interface PageStores {
  navigation: NavigationStore;
  projects: ProjectsStore;
  agent: AgentStore;
  account: AccountStore;
  device: DeviceStore;
  errors: ErrorStore;
}

export function pageStores(): PageStores {
  const navigation = new NavigationStore();
  const projects = new ProjectsStore(navigation);
  const errors = new ErrorStore();
  return {
    navigation,
    projects,
    agent: new AgentStore(),
    account: new AccountStore({ errors, projects }),
    device: new DeviceStore(),
    errors,
  };
}
