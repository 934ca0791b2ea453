const COPIED = [
  'font',
  'letterSpacing',
  'lineHeight',
  'paddingTop',
  'paddingRight',
  'paddingBottom',
  'paddingLeft',
  'borderTopWidth',
  'borderRightWidth',
  'borderBottomWidth',
  'borderLeftWidth',
  'borderStyle',
  'boxSizing',
  'textTransform',
  'wordSpacing',
  'tabSize',
];

/** The caret's position in viewport pixels, measured on a hidden copy of the text area. */
export function measureCaret(area) {
  const style = window.getComputedStyle(area);
  const copy = document.createElement('div');
  for (const p of COPIED) copy.style[p] = style[p];
  Object.assign(copy.style, {
    position: 'fixed',
    top: '0',
    left: '0',
    visibility: 'hidden',
    width: `${area.clientWidth}px`,
    whiteSpace: 'pre-wrap',
    overflowWrap: 'anywhere',
    wordBreak: 'break-word',
  });
  copy.textContent = area.value.slice(0, area.selectionEnd);
  const marker = document.createElement('span');
  marker.textContent = '\u200b';
  copy.appendChild(marker);
  document.body.appendChild(copy);
  const box = area.getBoundingClientRect();
  const position = {
    x: box.left + marker.offsetLeft,
    y: box.top + marker.offsetTop - area.scrollTop + marker.offsetHeight / 2,
  };
  copy.remove();
  return position;
}
