import Markdown, { defaultUrlTransform } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { remarkHtmlAsText } from './markdown.js';

const plugins = [remarkGfm, remarkHtmlAsText];

// Link and image addresses pass react-markdown's default filter: relative
// addresses and the schemes http, https, irc, ircs, mailto and xmpp only. A
// refused address is left out rather than set empty: an empty link address
// points at the page itself, and following it would reload the interface.
const urlTransform = (url) => defaultUrlTransform(url) || undefined;
export function AnswerMarkdown({ text }) {
  return (
    <div className="answer break-words [overflow-wrap:anywhere]">
      <Markdown remarkPlugins={plugins} urlTransform={urlTransform}>{text}</Markdown>
    </div>
  );
}
