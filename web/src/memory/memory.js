// Memory notes in the interface: grouping, wording, and undoing a change.
import { bridge } from '../bridge/bridge.js';

export const KINDS = [
  ['about-me', 'About you'],
  ['preference', 'Preferences'],
  ['person', 'People'],
  ['project', 'Projects'],
  ['place', 'Places'],
];

export const EDIT_LIMIT = 600;

/** The sections to show: kinds in display order, each with its entries in list order. */
export function groupByKind(entries) {
  return KINDS.map(([type, heading]) => ({ type, heading, entries: entries.filter((e) => e.type === type) })).filter(
    (s) => s.entries.length > 0,
  );
}

export function sourceLine(source) {
  if (source === 'told') return 'You asked Zorel to remember';
  if (source === 'edited') return 'Edited by you';
  return 'Picked up in chat';
}

/** The notice's sentence for a memory note of the root. */
export function noticeText(note) {
  if (note.kind === 'full') return `Zorel's memory is full (${note.limit} things)`;
  const forgot = note.changes.every((c) => c.action === 'forgot');
  const head = `${forgot ? 'Zorel forgot' : 'Zorel will remember'}: ${note.changes.map((c) => c.description).join('; ')}`;
  return note.full !== undefined && note.full !== null ? `${head} · memory is full (${note.full})` : head;
}

/**
 * Puts the memory back as it was before the changes, last change first, one
 * command after the other; the first failure stops and rejects.
 */
export async function undoMemoryChanges(changes, api = bridge) {
  for (const change of [...changes].reverse()) {
    const p = change.previous;
    if (p) await api.saveMemory({ name: p.name, description: p.description, type: p.type, body: p.body });
    else await api.forgetMemory(change.name);
  }
}
