import { describe, expect, it } from 'vitest';
import { canSaveKey, keyIdFromFileName } from './settings_rules';

describe('key id from the file name', () => {
  it.each([
    ['AuthKey_ABC123XYZ.p8', 'ABC123XYZ'],
    ['MyKey.p8', 'MyKey'],
    ['AuthKey_.p8', ''],
    ['AuthKey_ABC', 'ABC'],
    ['key.p8.txt', 'key.p8.txt'],
    ['authkey_ABC.p8', 'authkey_ABC'],
  ])('%s → "%s"', (name, id) => {
    expect(keyIdFromFileName(name)).toBe(id);
  });
});

describe('Save key', () => {
  it.each([
    { keyId: 'ABC', issuer: 'issuer', text: '-----BEGIN', ok: true },
    { keyId: '', issuer: 'issuer', text: '-----BEGIN', ok: false },
    { keyId: 'ABC', issuer: '   ', text: '-----BEGIN', ok: false },
    { keyId: 'ABC', issuer: 'issuer', text: '\n', ok: false },
  ])('$keyId / "$issuer": $ok', ({ keyId, issuer, text, ok }) => {
    expect(canSaveKey(keyId, issuer, text)).toBe(ok);
  });
});
