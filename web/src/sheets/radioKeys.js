// Arrow keys in a radio group: move to the neighbouring choice and pick it,
// the way native radio buttons behave.
export function radioKeys(values, current, pick) {
  return (e) => {
    const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[e.key];
    if (!step) return;
    e.preventDefault();
    const at = values.indexOf(current);
    const next = at < 0 ? values[step > 0 ? 0 : values.length - 1] : values[(at + step + values.length) % values.length];
    pick(next);
    const group = e.currentTarget;
    requestAnimationFrame(() => group.querySelector(`[data-value="${next}"]`)?.focus());
  };
}
