import { useEffect, useRef, useState } from 'react';
import { Icon } from './icons.jsx';
import { haptics } from '../services/haptics.js';

const button =
  'inline-flex h-7 w-7 items-center justify-center rounded-full text-faint transition-colors hover:bg-line/[0.06] hover:text-muted focus-visible:outline focus-visible:outline-2 focus-visible:outline-accent';

/** Copy, report and which brain answered, under a finished answer. */
export function AnswerActions({ text, brain, duration, onReport }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef();
  useEffect(() => () => clearTimeout(timer.current), []);

  const copy = () => {
    haptics.tap();
    navigator.clipboard?.writeText(text).catch(() => {});
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), 1400);
  };

  const cloud = brain === 'cloud';
  return (
    <div className="mt-1.5 flex items-center gap-1 text-[12.5px] text-faint">
      <button type="button" className={button} aria-label="Copy" title="Copy" onClick={copy}>
        <Icon name={copied ? 'check' : 'copy'} size={15} />
      </button>
      {onReport && (
        <button
          type="button"
          className={button}
          aria-label="Report this answer"
          title="Report this answer"
          onClick={() => {
            haptics.tap();
            onReport();
          }}
        >
          <Icon name="flag" size={15} />
        </button>
      )}
      <span className="ml-1 inline-flex items-center gap-1">
        <span role="img" aria-label={cloud ? 'Answered by Zorel Cloud' : 'Answered on this device'} className="inline-flex">
          <Icon name={cloud ? 'cloud' : 'lock'} size={12} />
        </span>
        {duration ? <span>{` · ${duration}`}</span> : null}
      </span>
    </div>
  );
}
