import { useEffect, useRef } from 'react';
import { AnswerActions } from './AnswerActions.jsx';
import { AnswerMarkdown } from './AnswerMarkdown.jsx';
import { Icon } from './icons.jsx';
import { JobBubble } from './JobBubble.jsx';

function questionBefore(items, p) {
  for (let i = p - 1; i >= 0; i--) if (items[i].role === 'user') return items[i].text;
  return undefined;
}

function Item({ item, reportFor, onStop }) {
  if (item.role === 'user') {
    return (
      <div className="flex animate-rise flex-col items-end">
        <div className="max-w-[82%] whitespace-pre-wrap break-words rounded-[22px] rounded-br-md bg-sunk px-4 py-2.5 text-[16px] [overflow-wrap:anywhere]">
          {item.text}
        </div>
        {item.toCloud && (
          <div className="mt-1 flex items-center gap-1 text-[12px] text-muted">
            <Icon name="cloud" size={12} />
            {' Handed to Zorel Zorel'}
          </div>
        )}
      </div>
    );
  }
  if (item.role === 'cloud') return <JobBubble item={item} onStop={onStop} onReport={reportFor} />;
  return (
    <div className="animate-rise">
      {item.error ? (
        <p className="text-[15px] text-danger">{item.error}</p>
      ) : (
        <AnswerMarkdown text={item.text ?? ''} />
      )}
      {!item.error && !item.streaming && !item.note && (
        <AnswerActions text={item.text ?? ''} brain={item.brain} duration={item.duration} onReport={reportFor} />
      )}
    </div>
  );
}

/** The conversation's items, a thinking line and an end marker the list follows. */
export function MessageList({ items, thinking, thinkingOnDevice, onStop, onReport }) {
  const end = useRef(null);
  useEffect(() => {
    end.current?.scrollIntoView?.({ behavior: 'smooth', block: 'end' });
  }, [items, thinking]);

  return (
    <div className="no-scrollbar h-full overflow-y-auto pt-[calc(var(--strip,0px)+max(env(safe-area-inset-top),0.6rem)+64px)]">
      <div className="mx-auto flex w-full max-w-[42rem] flex-col gap-6 px-5 pb-4" data-testid="messages">
        {items.map((item, p) => (
          <Item
            key={item.id}
            item={item}
            onStop={onStop}
            reportFor={onReport ? () => onReport(item.text, questionBefore(items, p)) : undefined}
          />
        ))}
        {thinking && (
          <div className="shimmer-text w-fit animate-fade text-[15px]">
            {thinkingOnDevice ? 'Thinking privately…' : 'Thinking…'}
          </div>
        )}
        <div ref={end} />
      </div>
    </div>
  );
}
