// The composer's slash commands.
const COMMANDS = [
  { name: 'new', detail: 'Start a fresh conversation', icon: 'pencil' },
  { name: 'chats', detail: 'Your past conversations', icon: 'bubble' },
  { name: 'memory', detail: 'What Zorel knows about you', icon: 'brain' },
  { name: 'settings', detail: 'Brain and account', mirrorDetail: 'Brain, account and Zorel Zorel', icon: 'gear' },
];

/** Whether the text is a command being typed: a slash and one word at most. */
export const isCommandMode = (text) => /^\/\S*$/.test(text);

/** The commands that start with the typed word, in table order. */
export function commandMatches(text, mirror) {
  const word = text.slice(1).toLowerCase();
  return COMMANDS.filter((c) => c.name.startsWith(word)).map((c) => ({
    name: c.name,
    icon: c.icon,
    detail: mirror && c.mirrorDetail ? c.mirrorDetail : c.detail,
  }));
}
