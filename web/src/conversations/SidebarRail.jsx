import { Icon } from '../chat/icons.jsx';
import { haptics } from '../services/haptics.js';
import { ConversationRow } from './ConversationRow.jsx';

/** One navigation row of the rail. */
export function SidebarItem({ icon, label, badge, onClick }) {
  return (
    <button
      type="button"
      className="flex w-full items-center gap-2.5 rounded-[10px] px-2.5 py-2 text-left text-[14.5px] font-medium text-ink/85 hover:bg-line/[0.06] active:bg-line/[0.1] focus-visible:outline focus-visible:outline-2 focus-visible:outline-accent"
      onClick={() => {
        haptics.pick();
        onClick();
      }}
    >
      <span className="flex w-5 shrink-0 justify-center text-muted">
        <Icon name={icon} size={18} />
      </span>
      <span className="min-w-0 flex-1 truncate">{label}</span>
      {badge > 0 && (
        <span aria-label={`${badge} saved`} className="rounded-full bg-line/[0.06] px-2 text-[12px] tabular-nums text-muted">
          {badge}
        </span>
      )}
    </button>
  );
}

/** The desktop layout's fixed column: new chat, memory, the chats, settings. */
export function SidebarRail({ active, sessions, memoryCount, busy, onBusy, onNew, onOpen, onDeleted, onMemory, onSettings, inset = 52 }) {
  const remove = async (id) => {
    if (await sessions.remove(id)) onDeleted(id);
  };
  return (
    <aside
      aria-label="Sidebar"
      className="fixed bottom-0 left-0 top-0 z-10 flex w-[240px] flex-col border-r border-line/[0.07] bg-sunk/60"
      style={{ paddingTop: inset }}
    >
      <div className="px-5 pb-3 pt-4">
        <div className="font-display text-[21px] leading-tight">Zorel Zorel</div>
        <div className="font-mono text-[10px] text-faint">by Talvane</div>
      </div>
      <nav aria-label="Sections" className="px-2.5">
        <SidebarItem icon="pencil" label="New chat" onClick={busy ? onBusy : onNew} />
        <SidebarItem icon="brain" label="Memory" badge={memoryCount} onClick={onMemory} />
      </nav>
      <h2 className="mt-5 px-5 pb-1.5 text-[11px] uppercase tracking-[0.12em] text-faint">Chats</h2>
      <div data-testid="rail-chats" className="no-scrollbar min-h-0 flex-1 overflow-y-auto px-2.5 pb-3">
        {sessions.error && (
          <p role="alert" className="px-2.5 py-1 text-[13px] text-danger">
            {sessions.error}
          </p>
        )}
        {sessions.list && sessions.list.length === 0 && (
          <p className="px-2.5 py-1 text-[13px] text-muted">Your chats show up after the first answer.</p>
        )}
        {sessions.list && sessions.list.length > 0 && (
          <ul className="space-y-0.5 pl-1.5">
            {sessions.list.map((s) => (
              <ConversationRow
                key={s.id}
                session={s}
                active={s.id === active}
                variant="rail"
                onOpen={busy ? onBusy : onOpen}
                onDelete={remove}
              />
            ))}
          </ul>
        )}
      </div>
      <div className="border-t border-line/[0.07] px-2.5 py-2.5">
        <SidebarItem icon="gear" label="Settings" onClick={onSettings} />
      </div>
    </aside>
  );
}
