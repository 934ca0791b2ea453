// The start-up screens leave their mascot's last rectangle here; the chat
// mascot takes it once and flies in from there.
let slot = null;

export const mascotHandoff = {
  leave(rect) {
    slot = rect;
  },
  take() {
    const rect = slot;
    slot = null;
    return rect;
  },
};

/** Leaves the rectangle of the mascot inside `container` (if any). */
export function leaveMascotOf(container) {
  const el = container?.querySelector('[data-testid="mascot"]');
  if (el) mascotHandoff.leave(el.getBoundingClientRect());
}
