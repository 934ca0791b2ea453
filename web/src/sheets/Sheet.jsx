import { useEffect, useId, useRef } from 'react';
import { Icon } from '../chat/icons.jsx';
import { haptics } from '../services/haptics.js';
import { desktopLayout } from '../services/platform.js';

// Open sheets, newest last: only the top one answers Escape and keeps the focus.
const openSheets = [];

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(panel) {
  return [...panel.querySelectorAll(FOCUSABLE)].filter((el) => !el.closest('[inert]'));
}

/**
 * The modal panel every secondary screen opens in: a centred dialog on the
 * desktop layout, a sheet from the bottom edge elsewhere. It takes the focus
 * when it opens, keeps Tab inside, closes on Escape and gives the focus back
 * to where it was.
 */
export function Sheet({ title, subtitle, compact, onClose, children }) {
  const titleId = useId();
  const subtitleId = useId();
  const panel = useRef(null);
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    const token = {};
    openSheets.push(token);
    const before = document.activeElement;
    panel.current?.focus({ preventScroll: true });
    const onKey = (e) => {
      if (openSheets[openSheets.length - 1] !== token || !panel.current) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        haptics.tap();
        close.current();
        return;
      }
      if (e.key !== 'Tab') return;
      const list = focusables(panel.current);
      if (list.length === 0) {
        e.preventDefault();
        return;
      }
      const first = list[0];
      const last = list[list.length - 1];
      const inside = panel.current.contains(document.activeElement);
      if (e.shiftKey && (!inside || document.activeElement === first || document.activeElement === panel.current)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (!inside || document.activeElement === last)) {
        e.preventDefault();
        first.focus();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      openSheets.splice(openSheets.indexOf(token), 1);
      if (before instanceof HTMLElement && before.isConnected) before.focus({ preventScroll: true });
    };
  }, []);

  const dismiss = () => {
    haptics.tap();
    onClose();
  };

  return (
    <div
      className={`fixed inset-0 z-20 flex animate-fade justify-center bg-black/25 backdrop-blur-[2px] ${desktopLayout ? 'items-center' : 'items-end'}`}
      onClick={dismiss}
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={subtitle ? subtitleId : undefined}
        tabIndex={-1}
        className={`no-scrollbar safe-bottom w-full max-w-[32rem] overflow-y-auto bg-canvas px-6 shadow-2xl outline-none ${compact ? 'max-h-[80%]' : 'max-h-[94%]'} ${
          desktopLayout ? 'animate-rise rounded-[32px] pt-6' : 'animate-sheet rounded-t-[32px] pt-3'
        }`}
        onClick={(e) => e.stopPropagation()}
      >
        {!desktopLayout && <div aria-hidden="true" className="mx-auto mb-4 h-1 w-9 rounded-full bg-line/[0.15]" />}
        <div className={`flex items-start gap-3 ${compact ? 'mb-3' : 'mb-5'}`}>
          <div className="min-w-0 flex-1">
            <h2 id={titleId} className={`font-display leading-tight tracking-tight ${compact ? 'text-[20px]' : 'text-[26px]'}`}>
              {title}
            </h2>
            {subtitle && (
              <p id={subtitleId} className="mt-1.5 text-[15px] text-muted">
                {subtitle}
              </p>
            )}
          </div>
          <button
            type="button"
            aria-label="Close"
            className="flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-sunk text-muted transition-transform active:scale-90 focus-visible:outline focus-visible:outline-2 focus-visible:outline-accent"
            onClick={dismiss}
          >
            <Icon name="cross" size={15} stroke={2} />
          </button>
        </div>
        {children}
      </div>
    </div>
  );
}
