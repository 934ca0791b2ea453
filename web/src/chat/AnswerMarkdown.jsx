import Markdown from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { remarkHtmlAsText } from './markdown.js';

const plugins = [remarkGfm, remarkHtmlAsText];

// Link and image addresses pass react-markdown's default filter: relative
// addresses and the schemes http, https, irc, ircs, mailto and xmpp only.
export function AnswerMarkdown({ text }) {
  return (
    <div className="answer break-words [overflow-wrap:anywhere]">
      <Markdown remarkPlugins={plugins}>{text}</Markdown>
    </div>
  );
}
