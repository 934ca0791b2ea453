import { useEffect, useRef, useState } from 'react';
import { bridge, errorText } from '../bridge/bridge.js';
import { Collapsible } from '../chat/Collapsible.jsx';
import { Icon } from '../chat/icons.jsx';
import { haptics } from '../services/haptics.js';
import { deviceWord } from '../services/platform.js';
import { askBeforeHandOff, setAskBeforeHandOff } from '../services/storage.js';
import { redactionSummary } from './redactions.js';
import { Sheet } from './Sheet.jsx';
import { Switch } from './Switch.jsx';

const PREVIEW_WAIT_MS = 200;
const field =
  'w-full resize-none rounded-[18px] bg-surface px-3.5 py-2.5 text-[16px] outline-none focus-visible:outline focus-visible:outline-2 focus-visible:outline-accent';

/** The consent step before a job leaves the device: what goes, what stays, send or not. */
export function HandOffSheet({ task, notice, onClose, onSent }) {
  const [jobText, setJobText] = useState(task);
  const [note, setNote] = useState('');
  const [preview, setPreview] = useState(null);
  const [error, setError] = useState(null);
  const [sending, setSending] = useState(false);
  const [exact, setExact] = useState(false);
  const [details, setDetails] = useState(false);
  const [dontAsk, setDontAsk] = useState(() => !askBeforeHandOff());
  const latest = useRef(0);
  // Two clicks within one frame both see the old state; the reference does not.
  const inFlight = useRef(false);

  useEffect(() => {
    const timer = setTimeout(() => {
      const mine = ++latest.current;
      bridge.preview(jobText, note === '' ? [] : [note]).then(
        (result) => {
          // An older request answering late must not replace what a newer one showed.
          if (mine !== latest.current) return;
          setPreview(result);
          setError(null);
        },
        (e) => {
          if (mine !== latest.current) return;
          setPreview(null);
          setError(errorText(e));
        },
      );
    }, PREVIEW_WAIT_MS);
    return () => clearTimeout(timer);
  }, [jobText, note]);

  const send = async () => {
    if (!preview || inFlight.current) return;
    inFlight.current = true;
    setSending(true);
    const { payload } = preview;
    try {
      await bridge.dispatch(payload);
      setAskBeforeHandOff(!dontAsk);
      haptics.commit();
      onSent(payload.job_id, payload.task);
    } catch (e) {
      haptics.error();
      setError(errorText(e));
      inFlight.current = false;
      setSending(false);
    }
  };

  const summary = preview ? redactionSummary(preview.redactions) : '';
  const shownError = error ?? notice;
  return (
    <Sheet title="Ask Zorel Zorel?" compact onClose={onClose}>
      {preview && (
        <div className="rounded-[22px] bg-accent-soft px-4 py-3.5" data-testid="leaves-device">
          <div className="text-[12px] font-semibold uppercase tracking-[0.08em] text-accent">Leaves your device</div>
          <p className="mt-1.5 whitespace-pre-wrap break-words text-[15px]">{preview.payload.task}</p>
          {preview.payload.context_snippets.map((snippet, n) => (
            <p key={n} className="mt-2 whitespace-pre-wrap break-words border-l-2 border-accent pl-3 text-[14.5px] text-ink/70">
              {snippet}
            </p>
          ))}
        </div>
      )}
      {summary !== '' && (
        <p className="mt-3 flex items-start gap-1.5 text-[13.5px] text-accent">
          <Icon name="lock" size={14} className="mt-0.5 shrink-0" />
          <span>{`Kept on your ${deviceWord}: ${summary}.`}</span>
        </p>
      )}
      <button
        type="button"
        aria-expanded={details}
        aria-controls="consent-details"
        className="mt-3 flex w-full items-center justify-between rounded-2xl px-1 py-2.5 text-left text-[15px] focus-visible:outline focus-visible:outline-2 focus-visible:outline-accent"
        onClick={() => {
          haptics.pick();
          setDetails((d) => !d);
        }}
      >
        <span>Edit or add a note</span>
        <Icon name="chevron" size={16} className={`text-muted transition-transform ${details ? 'rotate-90' : ''}`} />
      </button>
      <Collapsible id="consent-details" open={details}>
        <div className="space-y-2 pb-2 pt-1">
          <label htmlFor="consent-task" className="block px-1 text-[13px] text-muted">
            The job
          </label>
          <textarea id="consent-task" rows={3} className={field} value={jobText} onChange={(e) => setJobText(e.target.value)} />
          <label htmlFor="consent-note" className="block px-1 text-[13px] text-muted">
            A note for your Zorel Zorel
          </label>
          <textarea
            id="consent-note"
            rows={2}
            className={field}
            placeholder="Optional. Anything it should know."
            value={note}
            onChange={(e) => setNote(e.target.value)}
          />
          {preview && (
            <>
              <button
                type="button"
                aria-expanded={exact}
                className="flex items-center gap-1 px-1 text-[13px] font-medium text-accent focus-visible:outline focus-visible:outline-2 focus-visible:outline-accent"
                onClick={() => {
                  haptics.pick();
                  setExact((x) => !x);
                }}
              >
                {`${exact ? 'Hide' : 'See'} the exact data`}
                <Icon name="chevron" size={13} className={`transition-transform ${exact ? 'rotate-90' : ''}`} />
              </button>
              {exact && (
                <pre className="no-scrollbar max-h-[12rem] overflow-auto rounded-[14px] bg-sunk p-3 font-mono text-[12px]" data-testid="exact-data">
                  {JSON.stringify(preview.payload, null, 2)}
                </pre>
              )}
            </>
          )}
        </div>
      </Collapsible>
      <Switch
        label="Don't ask me again"
        checked={dontAsk}
        className="px-1 py-3"
        onChange={(on) => {
          haptics.pick();
          setDontAsk(on);
        }}
      />
      {shownError && (
        <p role="alert" className="mt-1 text-[14px] text-danger">
          {shownError}
        </p>
      )}
      <button
        type="button"
        className="mt-3 w-full rounded-full bg-accent py-3.5 text-[17px] font-semibold text-accent-ink disabled:opacity-50 focus-visible:outline focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-accent"
        disabled={!preview || sending}
        onClick={send}
      >
        {sending ? 'Sending…' : 'Send to Zorel Zorel'}
      </button>
      <button
        type="button"
        className="mt-1 w-full rounded-full py-3 text-[15px] text-muted focus-visible:outline focus-visible:outline-2 focus-visible:outline-accent"
        onClick={() => {
          haptics.tap();
          onClose();
        }}
      >
        Not now
      </button>
    </Sheet>
  );
}
