import { beforeEach, describe, expect, it } from 'vitest';
import { backend } from '../testing/fake_backend';
import { NavigationStore } from './navigation.svelte';
import { ProjectsStore } from './projects.svelte';

beforeEach(() => {
  localStorage.clear();
  backend.reset();
});

describe('projects', () => {
  it('currentName and find read the loaded list', () => {
    const navigation = new NavigationStore();
    const projects = new ProjectsStore(navigation);
    projects.list = [{ id: 'a-1', name: 'Alpha', bundle_id: 'com.example.alpha', created_at: 1 }];
    expect(projects.currentName()).toBe('');
    navigation.openProject('a-1');
    expect([navigation.route, navigation.tab, projects.currentName()]).toEqual(['project', 'build', 'Alpha']);
    expect(projects.find('zz')).toBeUndefined();
  });

  it('a failed list keeps the previous one', async () => {
    backend.fail('list_projects', 'x');
    const projects = new ProjectsStore(new NavigationStore());
    projects.list = [{ id: 'a-1', name: 'A', bundle_id: '', created_at: 1 }];
    await projects.load();
    expect(projects.list).toHaveLength(1);
  });
});
