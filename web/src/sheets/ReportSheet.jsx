import { useState } from 'react';
import { openExternal } from '../bridge/bridge.js';
import { haptics } from '../services/haptics.js';
import { supportEmail } from '../services/site.js';
import { radioKeys } from './radioKeys.js';
import { REASONS, reportLink } from './report.js';
import { Sheet } from './Sheet.jsx';

const focusRing = 'focus-visible:outline focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-accent';

/** Hands a report about an answer to the user's mail program; sends nothing itself. */
export function ReportSheet({ answer, question, onClose }) {
  const [reason, setReason] = useState(null);
  const [note, setNote] = useState('');
  const [includeQuestion, setIncludeQuestion] = useState(false);
  const [mailFailed, setMailFailed] = useState(false);
  const hasQuestion = typeof question === 'string';

  const pick = (r) => {
    haptics.tap();
    setReason(r);
  };

  const write = () => {
    if (!reason) return;
    haptics.tap();
    const link = reportLink(supportEmail, { reason, note, question, includeQuestion: hasQuestion && includeQuestion, answer });
    openExternal(link).then(
      () => onClose(),
      () => setMailFailed(true),
    );
  };

  return (
    <Sheet
      title="Report this answer"
      subtitle="Tell us what was wrong with it. We use reports to improve how Zorel answers."
      compact
      onClose={onClose}
    >
      <div role="radiogroup" aria-label="Reason" className="flex flex-wrap gap-2" onKeyDown={radioKeys(REASONS, reason, pick)}>
        {REASONS.map((r, n) => (
          <button
            key={r}
            type="button"
            role="radio"
            aria-checked={reason === r}
            tabIndex={reason === r || (reason === null && n === 0) ? 0 : -1}
            data-value={r}
            className={`rounded-full px-3.5 py-1.5 text-[15px] ${reason === r ? 'bg-ink text-canvas' : 'bg-sunk text-ink'} ${focusRing}`}
            onClick={() => pick(r)}
          >
            {r}
          </button>
        ))}
      </div>
      <textarea
        rows={3}
        placeholder="Add a note (optional)"
        aria-label="Add a note (optional)"
        value={note}
        onChange={(e) => setNote(e.target.value)}
        className={`mt-4 w-full resize-none rounded-[18px] bg-surface px-3.5 py-2.5 text-[16px] outline-none ${focusRing}`}
      />
      {hasQuestion && (
        <label className="mt-3 flex items-start gap-2.5 text-[14.5px]">
          <input
            type="checkbox"
            className="mt-1 h-4 w-4 shrink-0"
            checked={includeQuestion}
            onChange={(e) => setIncludeQuestion(e.target.checked)}
          />
          <span>Include my question, so it's clear what Zorel was answering</span>
        </label>
      )}
      <p className="mt-3 text-[13.5px] text-faint">
        {`This opens an email to ${supportEmail} with the answer${hasQuestion && includeQuestion ? ' and your question' : ''}. Nothing is sent until you send it from your mail app.`}
      </p>
      {mailFailed && (
        <p role="alert" className="mt-2 text-[13.5px] text-danger">
          {`Couldn't open a mail app. You can write to ${supportEmail} instead.`}
        </p>
      )}
      <button
        type="button"
        className={`mt-4 w-full rounded-full bg-ink py-3 text-[15.5px] font-semibold text-canvas disabled:opacity-50 ${focusRing}`}
        disabled={!reason}
        onClick={write}
      >
        Write the report
      </button>
    </Sheet>
  );
}
