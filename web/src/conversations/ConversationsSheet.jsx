import { Icon } from '../chat/icons.jsx';
import { haptics } from '../services/haptics.js';
import { Sheet } from '../sheets/Sheet.jsx';
import { ConversationRow } from './ConversationRow.jsx';

/** The conversation list where no rail shows. */
export function ConversationsSheet({ active, limit, sessions, onOpen, onNew, onDeleted, onClose }) {
  const remove = async (id) => {
    if (await sessions.remove(id)) onDeleted(id);
  };
  return (
    <Sheet title="Conversations" subtitle={`Zorel keeps your last ${limit}.`} onClose={onClose}>
      <button
        type="button"
        className="flex w-full items-center gap-3 rounded-[20px] border border-line/[0.07] bg-surface px-4 py-3.5 text-left text-[16px] hover:bg-line/[0.04] focus-visible:outline focus-visible:outline-2 focus-visible:outline-accent"
        onClick={() => {
          haptics.pick();
          onNew();
        }}
      >
        <Icon name="pencil" size={18} className="text-muted" />
        New chat
      </button>
      {sessions.error && (
        <p role="alert" className="mt-3 text-[14px] text-danger">
          {sessions.error}
        </p>
      )}
      {sessions.list && sessions.list.length === 0 && (
        <p className="mt-4 text-[15px] text-muted">Nothing here yet. Your chats show up after the first answer.</p>
      )}
      {sessions.list && sessions.list.length > 0 && (
        <ul className="mt-4 divide-y divide-line/[0.07] overflow-hidden rounded-[20px] border border-line/[0.07] bg-surface">
          {sessions.list.map((s) => (
            <ConversationRow key={s.id} session={s} active={s.id === active} variant="sheet" onOpen={onOpen} onDelete={remove} />
          ))}
        </ul>
      )}
    </Sheet>
  );
}
