import { useEffect, useState } from 'react';
import { bridge, errorText } from '../bridge/bridge.js';
import { Icon } from '../chat/icons.jsx';
import { haptics } from '../services/haptics.js';
import { Sheet } from '../sheets/Sheet.jsx';
import { EDIT_LIMIT, groupByKind, sourceLine } from './memory.js';

const focusRing = 'focus-visible:outline focus-visible:outline-2 focus-visible:outline-accent';
const card = 'divide-y divide-line/[0.07] overflow-hidden rounded-[20px] border border-line/[0.07] bg-surface';

/** Every note Zorel keeps about the user, to edit or forget. */
export function MemoryPanel({ onClose }) {
  const [entries, setEntries] = useState(undefined);
  const [error, setError] = useState(null);
  const [editing, setEditing] = useState(null);
  const [draft, setDraft] = useState('');
  const [confirmAll, setConfirmAll] = useState(false);

  useEffect(() => {
    bridge.memories().then(setEntries, (e) => setError(errorText(e)));
  }, []);

  // One change: the command, what follows its success, then a fresh list.
  async function change(command, after) {
    setError(null);
    try {
      await command();
      after?.();
      setEntries(await bridge.memories());
    } catch (e) {
      haptics.error();
      setError(errorText(e));
    }
  }

  const save = (entry) =>
    change(
      () => bridge.saveMemory({ name: entry.name, description: '', type: entry.type, body: draft }),
      () => setEditing(null),
    );

  function row(entry) {
    if (editing === entry.name) {
      return (
        <div key={entry.name} className="px-4 py-3">
          <textarea
            rows={4}
            maxLength={EDIT_LIMIT}
            aria-label={`Edit ${entry.name}`}
            value={draft}
            onChange={(e) => setDraft(e.target.value)}
            autoFocus
            className={`w-full resize-none rounded-[14px] bg-sunk px-3 py-2 text-[16px] outline-none ${focusRing}`}
          />
          <div className="mt-2 flex justify-end gap-4 text-[15px]">
            <button type="button" className={`text-muted ${focusRing}`} onClick={() => setEditing(null)}>
              Cancel
            </button>
            <button
              type="button"
              className={`font-medium text-accent disabled:opacity-40 ${focusRing}`}
              disabled={draft.trim() === ''}
              onClick={() => save(entry)}
            >
              Save
            </button>
          </div>
        </div>
      );
    }
    return (
      <div key={entry.name} className="flex items-center gap-2 pr-2">
        <button
          type="button"
          className={`min-w-0 flex-1 px-4 py-3 text-left ${focusRing}`}
          onClick={() => {
            haptics.pick();
            setDraft(entry.body);
            setEditing(entry.name);
          }}
        >
          <div className="whitespace-pre-wrap break-words text-[16px]">{entry.body}</div>
          <div className="mt-0.5 text-[12.5px] text-faint">{sourceLine(entry.source)}</div>
        </button>
        <button
          type="button"
          aria-label={`Forget ${entry.description}`}
          className={`flex h-9 w-9 shrink-0 items-center justify-center rounded-full text-muted hover:bg-line/[0.06] ${focusRing}`}
          onClick={() => {
            haptics.tap();
            change(() => bridge.forgetMemory(entry.name));
          }}
        >
          <Icon name="bin" size={16} />
        </button>
      </div>
    );
  }

  return (
    <Sheet title="What Zorel knows" subtitle="Plain notes on this device. Edit or forget any of them." onClose={onClose}>
      {error && (
        <p role="alert" className="mb-3 text-[14px] text-danger">
          {error}
        </p>
      )}
      {entries && entries.length === 0 && (
        <p className="text-[15px] text-muted">
          {'Nothing yet. Tell Zorel something about you, or say "remember …", and it shows up here.'}
        </p>
      )}
      {entries &&
        groupByKind(entries).map((section) => (
          <section key={section.type} className="mt-7 first:mt-0">
            <h3 className="mb-2 px-1 text-[12px] font-semibold uppercase tracking-[0.08em] text-muted">{section.heading}</h3>
            <div className={card}>{section.entries.map(row)}</div>
          </section>
        ))}
      {entries && entries.length > 0 && (
        <div className={`mt-7 ${card}`}>
          {confirmAll ? (
            <div className="px-4 py-3.5">
              <p className="text-[14px] text-muted">This removes every note Zorel keeps about you. It can't be undone.</p>
              <div className="mt-2 flex justify-end gap-4 text-[15px]">
                <button type="button" className={`text-muted ${focusRing}`} onClick={() => setConfirmAll(false)}>
                  Cancel
                </button>
                <button
                  type="button"
                  className={`font-medium text-danger ${focusRing}`}
                  onClick={() => change(() => bridge.forgetAllMemory(), () => setConfirmAll(false))}
                >
                  Forget everything
                </button>
              </div>
            </div>
          ) : (
            <button
              type="button"
              className={`w-full px-4 py-3.5 text-left text-[15.5px] text-danger hover:bg-line/[0.04] ${focusRing}`}
              onClick={() => {
                haptics.tap();
                setConfirmAll(true);
              }}
            >
              Forget everything
            </button>
          )}
        </div>
      )}
    </Sheet>
  );
}
