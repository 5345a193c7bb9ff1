// The Code tab's tree and when its editor may save.

export interface CodeNode {
  name: string;
  path: string;
  is_dir: boolean;
  children: CodeNode[];
}

export function toNodes(value: unknown): CodeNode[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((v) => {
    if (!v || typeof v !== 'object') return [];
    const n = v as Record<string, unknown>;
    if (typeof n.name !== 'string' || typeof n.path !== 'string') return [];
    return [{ name: n.name, path: n.path, is_dir: n.is_dir === true, children: toNodes(n.children) }];
  });
}

export interface EditorState {
  selected: string | null;
  editable: boolean;
  modified: boolean;
  saving: boolean;
}

export function canSave(s: EditorState): boolean {
  return s.selected !== null && s.editable && s.modified && !s.saving;
}
