// The Config tab's pure rules: environment values, notes and labels.
import { listOf, recordOf, textOf } from '../../lib/answers';
import type { GithubState } from '../../lib/types';

export interface EnvVar {
  key: string;
  value: string;
}

export function toEnv(value: unknown): EnvVar[] {
  return listOf(value, recordOf).flatMap((e) =>
    typeof e.key === 'string' ? [{ key: e.key, value: textOf(e.value) }] : [],
  );
}

export function envValue(vars: readonly EnvVar[], key: string): string {
  return vars.find((v) => v.key === key)?.value ?? '';
}

export function hasKey(vars: readonly EnvVar[], key: string): boolean {
  return vars.some((v) => v.key === key);
}

export function iconButtonLabel(generating: boolean, hasIcon: boolean): string {
  return generating ? 'Generating…' : hasIcon ? 'Regenerate' : 'Generate with AI';
}

export function newProjectName(currentName: string): string {
  return currentName === '' ? 'tallox app' : currentName;
}

export function projectsNote(count: number): string {
  return count === 0 ? 'No Supabase projects found for this account.' : 'Pick a project below.';
}

export function createdNote(anonKey: string): string {
  return anonKey === ''
    ? 'Project created — the key is still provisioning. Try Find my projects in a moment.'
    : 'Project created and filled — press Connect.';
}

export function keysNote(anonKey: string): string {
  return anonKey === ''
    ? 'URL filled — paste the anon / publishable key.'
    : 'Filled from your Supabase project — press Connect.';
}

export interface GithubLine {
  text: string;
  failed: boolean;
  repoUrl: string;
}

// The status line of the open project's last push, if any.
export function githubLine(event: GithubState | null, projectId: string): GithubLine | null {
  if (!event || event.projectId !== projectId) return null;
  switch (event.state) {
    case 'pushing':
      return { text: 'Saving to GitHub…', failed: false, repoUrl: '' };
    case 'synced':
      return {
        text: 'Backed up to GitHub',
        failed: false,
        repoUrl: textOf(event.repoUrl),
      };
    case 'error':
      return { text: `Save failed: ${serverMessage(textOf(event.message))}`, failed: true, repoUrl: '' };
    default:
      return null;
  }
}

// GitHub's refusals arrive as "STATUS: BODY", the body its JSON error whose
// `message` is what it says; any other text is shown as it is.
export function serverMessage(text: string): string {
  const answer = /^\d{3}: (\{[\s\S]*\})$/.exec(text);
  if (!answer) return text;
  try {
    const said = (JSON.parse(answer[1] ?? '') as { message?: unknown } | null)?.message;
    return typeof said === 'string' && said.trim() !== '' ? said.trim() : text;
  } catch {
    return text;
  }
}
