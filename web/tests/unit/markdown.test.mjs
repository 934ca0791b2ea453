import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import Markdown from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { remarkHtmlAsText } from '../../src/chat/markdown.js';

const render = (text) => renderToStaticMarkup(createElement(Markdown, { remarkPlugins: [remarkGfm, remarkHtmlAsText] }, text));

test('inline and block HTML become escaped text', () => {
  const html = render('Hi <b onclick="x()">there</b>\n\n<div><script>alert(1)</script></div>\n\n- <img src=x onerror=y>');
  assert.doesNotMatch(html, /<(b|div|script|img)[\s>]/);
  assert.match(html, /&lt;b onclick=&quot;x\(\)&quot;&gt;there&lt;\/b&gt;/);
  assert.match(html, /<p>&lt;div&gt;&lt;script&gt;alert\(1\)&lt;\/script&gt;&lt;\/div&gt;<\/p>/);
  assert.match(html, /<li>&lt;img src=x onerror=y&gt;<\/li>/);
});

test('GitHub extensions still render', () => {
  const html = render('~~old~~ and www.example.org\n\n- [x] done\n\n| a |\n|---|\n| 1 |\n\nNote[^1]\n\n[^1]: here');
  for (const tag of ['<del>', '<table>', 'type="checkbox"', 'href="http://www.example.org"', 'data-footnote-ref']) assert.ok(html.includes(tag), tag);
});
