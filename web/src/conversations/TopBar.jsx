import { Icon } from '../chat/icons.jsx';
import { haptics } from '../services/haptics.js';

/** The macOS window style's strip: the window's drag area and the rail's toggle. */
export function TopBar({ open, onToggle }) {
  return (
    <div data-window-drag="" className="fixed inset-x-0 top-0 z-10 flex h-[52px] items-center pl-20">
      {onToggle && (
        <button
          type="button"
          aria-label={open ? 'Hide sidebar' : 'Show sidebar'}
          aria-pressed={open}
          className="flex h-8 w-9 items-center justify-center rounded-[9px] text-muted hover:bg-sunk hover:text-ink focus-visible:outline focus-visible:outline-2 focus-visible:outline-accent"
          onClick={() => {
            haptics.tap();
            onToggle();
          }}
        >
          <Icon name="sidebar" size={19} />
        </button>
      )}
    </div>
  );
}
