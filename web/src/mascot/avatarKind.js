const KINDS = ['zorel', 'cat', 'bear'];

/** The avatar kind for an e-mail address, the same in any letter case. */
export function avatarKind(email) {
  let h = 5381;
  for (const ch of (email ?? '').toLowerCase()) {
    h = (h * 33 + ch.charCodeAt(0)) % 4294967296;
  }
  return KINDS[h % 3];
}
