import { useLayoutEffect, useRef } from 'react';
import { downloadState, firstRunStatus } from './firstRun.js';
import { Icon } from '../chat/icons.jsx';
import { Mascot } from '../mascot/Mascot.jsx';
import { leaveMascotOf } from '../mascot/handoff.js';
import { useBlink } from '../mascot/useBlink.js';
import { haptics } from '../services/haptics.js';
import { deviceWord } from '../services/platform.js';

const POINTS = [
  { icon: 'lock', text: 'What happens in Zorel, stays in Zorel.' },
  { icon: 'offline', text: "Works offline once it's set up." },
  { icon: 'cloud', text: 'No room for the model? Use the cloud brain instead, from Settings.' },
];

/** The first start: offer the one-time download of the on-device model. */
export function FirstRunScreen({ status, progress, error, onStart, onSkip }) {
  const screen = useRef(null);
  const blink = useBlink();
  useLayoutEffect(() => {
    const el = screen.current;
    return () => leaveMascotOf(el);
  }, []);

  const loading = status === 'loading';
  const { fraction } = downloadState(progress);
  const statusText = firstRunStatus(loading, progress);
  const percent = Math.max(3, fraction * 100);

  return (
    <main ref={screen} className="safe-top safe-bottom flex h-full flex-col px-7">
      <div className="mx-auto flex w-full max-w-[28rem] flex-1 flex-col justify-center">
        <div className={loading ? 'w-fit animate-breathe' : 'w-fit'}>
          <Mascot size={96} mood={loading ? 'thinking' : 'idle'} blink={blink} />
        </div>
        <h1 className="mt-6 animate-rise font-display text-[34px] leading-tight">
          {'A private assistant that lives on your '}
          {deviceWord}
          {'.'}
        </h1>
        <ul className="mt-6 space-y-3">
          {POINTS.map((p) => (
            <li key={p.icon} className="flex items-center gap-3 text-[15.5px]">
              <span className="flex h-9 w-9 shrink-0 items-center justify-center rounded-full bg-sunk text-muted">
                <Icon name={p.icon} size={17} />
              </span>
              {p.text}
            </li>
          ))}
        </ul>
      </div>
      <div className="mx-auto w-full max-w-[28rem] pb-2">
        {loading && (
          <div
            role="progressbar"
            aria-label="Downloading Zorel's brain"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={Math.round(fraction * 100)}
            aria-valuetext={statusText}
            className="h-1 overflow-hidden rounded-full bg-sunk"
          >
            <div
              data-testid="download-fill"
              className={`h-full rounded-full bg-accent transition-[width] duration-700 ease-out ${progress?.reconnecting ? 'opacity-40' : ''}`}
              style={{ width: `${percent}%` }}
            />
          </div>
        )}
        {!loading && error && (
          <p role="alert" className="mb-3 text-[14.5px] text-danger">
            {error}
          </p>
        )}
        {!loading && (
          <>
            <button
              type="button"
              className="w-full rounded-full bg-accent py-3.5 text-[17px] font-semibold text-accent-ink focus-visible:outline focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-accent"
              onClick={() => {
                haptics.tap();
                onStart();
              }}
            >
              {error ? 'Try again' : 'Give Zorel a brain'}
            </button>
            <button
              type="button"
              className="mt-1 w-full rounded-full py-3 text-[15.5px] text-muted hover:text-ink focus-visible:outline focus-visible:outline-2 focus-visible:outline-accent"
              onClick={() => {
                haptics.tap();
                onSkip();
              }}
            >
              Skip for now
            </button>
          </>
        )}
        <p className="mt-3 text-center text-[13px] text-muted" aria-live="polite">
          {loading ? statusText : `${statusText} You can give Zorel a brain later in Settings.`}
        </p>
      </div>
    </main>
  );
}
