import { forwardRef, useEffect, useId, useImperativeHandle, useLayoutEffect, useRef, useState } from 'react';
import { commandMatches, isCommandMode } from './commands.js';
import { measureCaret } from './caret.js';
import { Icon } from './icons.jsx';
import { AttentionStore } from '../services/attention.js';
import { haptics } from '../services/haptics.js';

/** The text area with its send button and slash commands. */
export const Composer = forwardRef(function Composer({ mirror, busy, brain, onAsk, onCommand }, ref) {
  const [text, setText] = useState('');
  const [selected, setSelected] = useState(0);
  const area = useRef(null);
  const listId = `commands-${useId().replace(/:/g, '')}`;

  const commandMode = isCommandMode(text);
  const matches = commandMode ? commandMatches(text, mirror) : [];
  const index = Math.min(selected, Math.max(0, matches.length - 1));
  const trimmed = text.trim();
  const canSend = commandMode ? matches.length > 0 : trimmed !== '' && !busy;

  useImperativeHandle(ref, () => ({
    fill(value) {
      setText(value);
      setSelected(0);
      requestAnimationFrame(() => {
        const el = area.current;
        if (!el) return;
        el.focus();
        el.setSelectionRange(el.value.length, el.value.length);
      });
    },
  }));

  useEffect(() => {
    AttentionStore.command(commandMode);
  }, [commandMode]);
  useEffect(() => () => AttentionStore.command(false), []);

  const reportCaret = () => {
    const el = area.current;
    if (el && document.activeElement === el) AttentionStore.caret(measureCaret(el));
  };

  // Height follows the content up to 160 px; the caret is reported after
  // every change of the text, and again on the next frame.
  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return undefined;
    el.style.height = 'auto';
    el.style.height = `${Math.min(el.scrollHeight, 160)}px`;
    reportCaret();
    const frame = requestAnimationFrame(reportCaret);
    return () => cancelAnimationFrame(frame);
  }, [text]);

  const runCommand = (name) => {
    haptics.pick();
    setText('');
    onCommand(name);
  };

  const submit = () => {
    if (commandMode) {
      if (matches.length > 0) runCommand(matches[index].name);
      return;
    }
    if (trimmed === '' || busy) return;
    haptics.tap();
    onAsk(trimmed);
    AttentionStore.cheer();
    setText('');
  };

  const onKeyDown = (e) => {
    if (commandMode && matches.length > 0 && (e.key === 'ArrowDown' || e.key === 'ArrowUp')) {
      e.preventDefault();
      haptics.pick();
      const step = e.key === 'ArrowDown' ? 1 : -1;
      setSelected((index + step + matches.length) % matches.length);
      return;
    }
    if (commandMode && e.key === 'Tab') {
      e.preventDefault();
      if (matches.length > 0) runCommand(matches[index].name);
      return;
    }
    if (commandMode && e.key === 'Escape') {
      e.preventDefault();
      setText('');
      return;
    }
    if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      submit();
    }
  };

  return (
    <div className="safe-bottom relative mx-auto w-full max-w-[42rem] px-4">
      {commandMode && (
        <div
          id={listId}
          role="listbox"
          aria-label="Commands"
          className="absolute bottom-full left-4 right-4 mb-2 animate-rise overflow-hidden rounded-[22px] bg-surface p-1.5 shadow-float"
        >
          {matches.length === 0 ? (
            <div className="px-3 py-2.5 text-[14px] text-muted">{`No command called /${text.slice(1).toLowerCase()}`}</div>
          ) : (
            matches.map((m, i) => (
              <div
                key={m.name}
                id={`${listId}-${m.name}`}
                role="option"
                aria-selected={i === index}
                className={`flex cursor-pointer items-center gap-3 rounded-2xl px-2.5 py-2 ${i === index ? 'bg-sunk' : ''}`}
                onPointerEnter={() => setSelected(i)}
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => runCommand(m.name)}
              >
                <span className="flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-accent-soft text-accent">
                  <Icon name={m.icon} size={16} />
                </span>
                <span className="min-w-0">
                  <span className="block text-[15px] font-medium">{`/${m.name}`}</span>
                  <span className="block truncate text-[13px] text-muted">{m.detail}</span>
                </span>
              </div>
            ))
          )}
        </div>
      )}
      <div className="flex items-end gap-2 rounded-[26px] bg-surface p-1.5 pl-4 shadow-float">
        <textarea
          ref={area}
          rows={1}
          value={text}
          placeholder="Ask anything"
          aria-label="Message"
          aria-controls={commandMode ? listId : undefined}
          aria-activedescendant={commandMode && matches.length > 0 ? `${listId}-${matches[index].name}` : undefined}
          className="no-scrollbar min-h-[40px] flex-1 resize-none bg-transparent py-[9px] text-[16.5px] leading-[22px] outline-none placeholder:text-faint"
          onChange={(e) => {
            setText(e.target.value);
            setSelected(0);
          }}
          onKeyDown={onKeyDown}
          onSelect={reportCaret}
          onFocus={reportCaret}
          onBlur={() => AttentionStore.caret(null)}
        />
        <button
          type="button"
          aria-label={commandMode ? 'Run command' : 'Send'}
          disabled={!canSend}
          onClick={submit}
          className="flex h-10 w-10 shrink-0 items-center justify-center rounded-full bg-ink text-canvas transition-colors focus-visible:outline focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-accent disabled:bg-sunk disabled:text-faint"
        >
          <Icon name="arrowUp" size={20} stroke={2} />
        </button>
      </div>
      <div className="flex h-7 items-center justify-center text-[11.5px] text-faint">
        {text === '' ? `${brain === 'cloud' ? 'Zorel Cloud' : 'Private, on this device'} · type / for commands` : ''}
      </div>
    </div>
  );
});
