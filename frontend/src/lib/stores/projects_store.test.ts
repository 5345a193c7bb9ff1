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

  it('a folder whose manifest could not be read is listed apart and never opens', async () => {
    const good = { id: 'a-1', name: 'Alpha', bundle_id: 'com.example.alpha', created_at: 1 };
    const damaged = {
      id: 'b-2',
      name: 'b-2',
      error: "Couldn't read project.json: damaged (not valid JSON). It was left as it is.",
    };
    backend.on('list_projects', [good, damaged]);
    const navigation = new NavigationStore();
    const projects = new ProjectsStore(navigation);
    await projects.load();
    expect(projects.list).toEqual([good]);
    expect(projects.unreadable).toEqual([damaged]);
    expect(projects.find('b-2')).toBeUndefined();
  });

  it('a failed list keeps the previous one', async () => {
    backend.fail('list_projects', 'x');
    const projects = new ProjectsStore(new NavigationStore());
    projects.list = [{ id: 'a-1', name: 'A', bundle_id: '', created_at: 1 }];
    await projects.load();
    expect(projects.list).toHaveLength(1);
  });
});
