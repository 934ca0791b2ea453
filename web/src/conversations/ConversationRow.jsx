import { useState } from 'react';
import { Icon } from '../chat/icons.jsx';
import { haptics } from '../services/haptics.js';
import { relativeDay, sheetDateLine } from './relativeDay.js';

const focusRing = 'focus-visible:outline focus-visible:outline-2 focus-visible:outline-accent';

/** One conversation: open it, or delete it after a second press. */
export function ConversationRow({ session, active, variant, onOpen, onDelete }) {
  const [confirming, setConfirming] = useState(false);
  const rail = variant === 'rail';

  const open = (
    <button
      type="button"
      aria-current={active ? 'true' : undefined}
      className={`min-w-0 flex-1 text-left ${rail ? 'py-2 pl-2.5' : 'py-3 pl-4'} ${focusRing}`}
      onClick={() => {
        haptics.pick();
        onOpen(session.id);
      }}
    >
      <div className={`truncate font-medium ${rail ? 'text-[14px]' : 'text-[16px]'}`}>{session.title}</div>
      <div className={rail ? `text-[12px] ${active ? 'text-accent/70' : 'text-muted'}` : 'text-[13px] text-muted'}>
        {rail ? relativeDay(session.updated_at) : sheetDateLine(session)}
      </div>
    </button>
  );

  const trash = confirming ? (
    <button
      type="button"
      aria-label={`Confirm delete ${session.title}`}
      autoFocus
      className={`shrink-0 rounded-full bg-danger/10 px-3 font-medium text-danger active:bg-danger/20 ${
        rail ? 'h-7 text-[12.5px]' : 'h-9 text-[14px]'
      } ${focusRing}`}
      onBlur={() => setConfirming(false)}
      onClick={() => {
        haptics.tap();
        setConfirming(false);
        onDelete(session.id);
      }}
    >
      Delete
    </button>
  ) : (
    <button
      type="button"
      aria-label={`Delete ${session.title}`}
      className={`flex shrink-0 items-center justify-center rounded-full text-muted hover:bg-line/[0.06] ${
        rail ? 'h-7 w-7 opacity-0 focus-visible:opacity-100 group-hover:opacity-100' : 'h-9 w-9'
      } ${focusRing}`}
      onClick={() => {
        haptics.tap();
        setConfirming(true);
      }}
    >
      <Icon name="bin" size={rail ? 14 : 16} />
    </button>
  );

  if (rail) {
    return (
      <li
        className={`group relative flex items-center gap-1 rounded-[10px] pr-1 ${active ? 'bg-accent-soft text-accent' : 'hover:bg-line/[0.06]'}`}
      >
        {active && <span aria-hidden="true" className="absolute -left-[6px] bottom-2 top-2 w-[2px] rounded-full bg-accent" />}
        {open}
        {trash}
      </li>
    );
  }
  return (
    <li className="flex items-center gap-2 pr-2">
      {open}
      {trash}
    </li>
  );
}
