// Raw HTML in an answer is shown as the text it is, never as markup: every
// HTML node of the Markdown tree becomes a text node (a paragraph of text
// where it stood as a block).
const BLOCK_PARENTS = new Set(['root', 'blockquote', 'listItem', 'footnoteDefinition']);

function convert(node) {
  if (!node.children) return;
  node.children = node.children.map((child) => {
    if (child.type !== 'html') {
      convert(child);
      return child;
    }
    const text = { type: 'text', value: child.value, position: child.position };
    return BLOCK_PARENTS.has(node.type) ? { type: 'paragraph', children: [text], position: child.position } : text;
  });
}

export function remarkHtmlAsText() {
  return (tree) => {
    convert(tree);
  };
}
