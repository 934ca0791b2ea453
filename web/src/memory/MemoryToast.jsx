import { haptics } from '../services/haptics.js';
import { noticeText } from './memory.js';

/** One line above the composer after the memory changed or filled up. */
export function MemoryToast({ note, onUndo, onManage }) {
  const full = note.kind === 'full';
  return (
    <div className="mx-auto w-full max-w-[42rem] px-5 pb-2">
      <div role="status" className="mx-auto flex max-w-[42rem] animate-rise items-center justify-center gap-2 text-[13.5px] text-muted">
        <span className="min-w-0 truncate">{noticeText(note)}</span>
        <button
          type="button"
          className="shrink-0 font-medium text-accent active:opacity-60 focus-visible:outline focus-visible:outline-2 focus-visible:outline-accent"
          onClick={() => {
            haptics.tap();
            (full ? onManage : onUndo)();
          }}
        >
          {full ? 'Manage' : 'Undo'}
        </button>
      </div>
    </div>
  );
}
