// The ready-made e-mail of an answer report.
export const REASONS = ['Harmful or dangerous', 'Hateful or harassing', 'Sexual or graphic', 'False or misleading', 'Something else'];

const LIMIT = 1500;

/** The text's first 1,500 characters, with "…" when it was longer. */
export function cut(text) {
  const chars = Array.from(text);
  return chars.length > LIMIT ? `${chars.slice(0, LIMIT).join('')}…` : text;
}

/** The mail's body: the reason, the note, the question when included, the answer. */
export function reportBody({ reason, note, question, includeQuestion, answer }) {
  const lines = [`Reason: ${reason}`];
  const n = (note ?? '').trim();
  if (n !== '') lines.push('', cut(n));
  const q = includeQuestion ? (question ?? '').trim() : '';
  if (q !== '') lines.push('', 'My question:', cut(q));
  lines.push('', "Zorel's answer:", cut((answer ?? '').trim()));
  return lines.join('\n');
}

/** The mailto link that opens the report in the user's mail program. */
export function reportLink(address, report) {
  const subject = `Report an Zorel answer: ${report.reason}`;
  return `mailto:${address}?subject=${encodeURIComponent(subject)}&body=${encodeURIComponent(reportBody(report))}`;
}
