// The notice the root keeps after the memory changed or filled up.

/** After "memory_changed": the changes, keeping a "full" notice's limit. */
export function mergeChanged(note, changes) {
  return { kind: 'changed', changes, full: note?.kind === 'full' ? note.limit : undefined };
}

/** After "memory_full": a "changed" notice keeps its changes and learns the limit. */
export function mergeFull(note, limit) {
  if (note?.kind === 'changed') return { ...note, full: limit };
  return { kind: 'full', limit };
}
