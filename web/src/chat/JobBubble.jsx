import { useEffect, useId, useRef, useState } from 'react';
import { AnswerActions } from './AnswerActions.jsx';
import { AnswerMarkdown } from './AnswerMarkdown.jsx';
import { Collapsible } from './Collapsible.jsx';
import { Icon } from './icons.jsx';
import { jobRows, jobStatus } from './jobSteps.js';
import { Mascot } from '../mascot/Mascot.jsx';
import { haptics } from '../services/haptics.js';

function StepRow({ label, state }) {
  return (
    <li className="flex items-center gap-2.5 py-1 text-[14px]">
      <span className="flex h-[14px] w-[14px] shrink-0 items-center justify-center">
        {state === 'active' && (
          <span className="block h-[14px] w-[14px] animate-spin rounded-full border-2 border-accent/25 border-t-accent" />
        )}
        {state === 'failed' && <Icon name="cross" size={14} stroke={2} className="text-danger" />}
        {state === 'done' && <Icon name="check" size={14} stroke={2} className="text-accent" />}
      </span>
      <span className={state === 'active' ? 'text-ink' : 'text-muted'}>{label}</span>
    </li>
  );
}

function Dots() {
  return (
    <span className="ml-0.5 inline-flex">
      <span aria-hidden="true" className="zorel-dot">.</span>
      <span aria-hidden="true" className="zorel-dot">.</span>
      <span aria-hidden="true" className="zorel-dot">.</span>
      <span className="sr-only">…</span>
    </span>
  );
}

/** A cloud-computer job: its status, steps and answer. */
export function JobBubble({ item, onStop, onReport }) {
  const running = !item.finished;
  const firstSeen = useRef(Date.now());
  const [elapsed, setElapsed] = useState(0);
  const [open, setOpen] = useState(false);
  const stepsId = `job-steps-${useId().replace(/:/g, '')}`;

  useEffect(() => {
    if (!running) return undefined;
    const tick = () => setElapsed(Math.max(0, Math.round((Date.now() - firstSeen.current) / 1000)));
    tick();
    const timer = setInterval(tick, 1000);
    return () => clearInterval(timer);
  }, [running]);

  const rows = jobRows(item);
  const status = jobStatus(item, elapsed);
  const text = item.text ?? '';

  return (
    <div className="animate-rise">
      <div className="rounded-[24px] bg-surface p-4 shadow-lift">
        <div className="flex items-center gap-3">
          <span className="flex h-9 w-9 shrink-0 items-center justify-center rounded-full bg-accent-soft text-accent">
            <Icon name="cloud" size={18} />
          </span>
          <div className="min-w-0 flex-1">
            <div className="text-[15px] font-semibold">Zorel Zorel</div>
            <div className="text-[13px] text-muted" aria-live="polite">
              {status.live !== undefined ? (
                <>
                  {status.live}
                  <Dots />
                  {` · ${elapsed}s`}
                </>
              ) : (
                status.text
              )}
            </div>
          </div>
          {running && (
            <button
              type="button"
              className="rounded-full bg-sunk px-3 py-1.5 text-[13px] font-medium hover:bg-sunk/70"
              onClick={() => {
                haptics.tap();
                onStop?.();
              }}
            >
              Stop
            </button>
          )}
          <button
            type="button"
            className="flex h-8 items-center gap-1 rounded-full px-2 text-[13px] text-muted hover:bg-line/[0.06]"
            aria-expanded={open}
            aria-controls={stepsId}
            onClick={() => {
              haptics.pick();
              setOpen((o) => !o);
            }}
          >
            {open ? 'Hide steps' : 'Show steps'}
            <Icon name="chevron" size={14} className={`transition-transform ${open ? 'rotate-90' : ''}`} />
          </button>
        </div>
        {item.error && (
          <ul className="mt-2">
            <StepRow label={item.error} state="failed" />
          </ul>
        )}
        <Collapsible id={stepsId} open={open}>
          <ul className="mt-2">
            {rows.map((row, i) => (
              <StepRow key={i} label={row.label} state={row.state} />
            ))}
          </ul>
        </Collapsible>
        {running && !text && (
          <div className="zorel-stage mt-2" aria-hidden="true">
            <div className="zorel-wander">
              <Mascot size={30} mood="thinking" className="zorel-walker" />
            </div>
          </div>
        )}
      </div>
      {text && (
        <div className="mt-3 animate-fade">
          <AnswerMarkdown text={text} />
          {!running && !item.error && (
            <AnswerActions
              text={text}
              brain="cloud"
              duration={item.secs !== undefined && item.secs !== null ? `${Math.round(item.secs)}s` : null}
              onReport={onReport}
            />
          )}
        </div>
      )}
    </div>
  );
}
