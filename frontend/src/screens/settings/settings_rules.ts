// The App Store Connect key as the Apple setup card takes it from a file.

// "AuthKey_ABC123.p8" gives "ABC123"; each part is removed only where present.
export function keyIdFromFileName(name: string): string {
  let id = name;
  if (id.startsWith('AuthKey_')) id = id.slice('AuthKey_'.length);
  if (id.endsWith('.p8')) id = id.slice(0, -'.p8'.length);
  return id;
}

export function canSaveKey(keyId: string, issuerId: string, keyText: string): boolean {
  return keyId.trim() !== '' && issuerId.trim() !== '' && keyText.trim() !== '';
}
