// Dates of the conversation list, by local calendar day.
const DAY_MS = 86_400_000;

function localDay(ms) {
  const d = new Date(ms);
  return Math.floor(new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime() / DAY_MS);
}

/** "Today", "Yesterday", or the local date with the day and short month. */
export function relativeDay(timestamp, now = Date.now(), locale = undefined) {
  const diff = localDay(now) - localDay(timestamp);
  if (diff <= 0) return 'Today';
  if (diff === 1) return 'Yesterday';
  return new Date(timestamp).toLocaleDateString(locale, { day: 'numeric', month: 'short' });
}

/** The sheet's date line: "Today · 2 questions". */
export function sheetDateLine(session, now = Date.now(), locale = undefined) {
  const n = Math.ceil(session.message_count / 2);
  return `${relativeDay(session.updated_at, now, locale)} · ${n} ${n === 1 ? 'question' : 'questions'}`;
}
