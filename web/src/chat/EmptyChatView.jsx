import { greetingForHour } from './greeting.js';
import { Icon } from './icons.jsx';
import { haptics } from '../services/haptics.js';
import { deviceWord } from '../services/platform.js';

const STARTERS = [
  { title: 'Think something through', detail: 'A worry, a choice, a plan', prompt: 'Help me think through a decision: ', icon: 'leaf' },
  { title: 'Write a reply', detail: 'Kind, clear, and short', prompt: 'Help me write a short, kind reply to: ', icon: 'pencil' },
  { title: 'Explain it simply', detail: 'Anything, in plain words', prompt: 'Explain this in plain words: ', icon: 'sparkle' },
  { title: 'Build something', detail: 'Code, files and the web, with your say-so', prompt: 'Write a small script that ', icon: 'cloud', mirror: true },
];

/** The starter cards that apply. */
export const startersFor = (mirror) => STARTERS.filter((s) => mirror || !s.mirror);

/** A greeting and starter cards for a conversation with no items. */
export function EmptyChatView({ mirror, onPick }) {
  const cards = startersFor(mirror);
  return (
    <div className="no-scrollbar flex h-full flex-col overflow-y-auto pt-[var(--strip,0px)]">
      <div className="mx-auto mt-auto w-full max-w-[42rem] px-5 pb-4">
        <h1 className="animate-rise font-display text-[38px] leading-tight">{greetingForHour(new Date().getHours())}</h1>
        <p className="mt-2 animate-rise text-[16px] text-muted">
          {"I'm right here on your "}
          {deviceWord}
          {'. What happens in Zorel, stays in Zorel'}
          {mirror ? ', unless a job needs a real computer and you say yes' : ''}
          {'.'}
        </p>
        <ul className="mt-6">
          {cards.map((card, n) => (
            <li
              key={card.title}
              className="animate-rise border-t border-line/[0.07] first:border-t-0"
              style={{ animationDelay: `${80 + 50 * n}ms` }}
            >
              <button
                type="button"
                className="flex w-full items-center gap-3 rounded-2xl px-1 py-3 text-left hover:bg-line/[0.04] focus-visible:outline focus-visible:outline-2 focus-visible:outline-accent"
                onClick={() => {
                  haptics.pick();
                  onPick(card.prompt);
                }}
              >
                <span className="flex h-9 w-9 shrink-0 items-center justify-center rounded-full bg-accent-soft text-accent">
                  <Icon name={card.icon} size={18} />
                </span>
                <span className="min-w-0">
                  <span className="block text-[15.5px] font-medium">{card.title}</span>
                  <span className="block truncate text-[13.5px] text-muted">{card.detail}</span>
                </span>
              </button>
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}
