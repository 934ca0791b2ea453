// Where the composer's caret is, whether its command menu is open, and when a
// message was sent: the chat mascot reads this to decide where to look.
import { useSyncExternalStore } from 'react';

let state = { caret: null, command: false, activeAt: 0 };
const changeListeners = new Set();
const cheerListeners = new Set();
let pending = null;
let frameRequested = false;

function apply(patch) {
  state = { ...state, ...patch, activeAt: Date.now() };
  for (const l of [...changeListeners]) l();
}

export const AttentionStore = {
  get: () => state,
  caret(position) {
    pending = { caret: position };
    if (frameRequested) return;
    frameRequested = true;
    requestAnimationFrame(() => {
      frameRequested = false;
      const patch = pending;
      pending = null;
      if (patch) apply(patch);
    });
  },
  command(open) {
    if (open === state.command) return;
    apply({ command: open });
  },
  cheer() {
    apply({});
    for (const l of [...cheerListeners]) l();
  },
  onCheer(listener) {
    cheerListeners.add(listener);
    return () => cheerListeners.delete(listener);
  },
  subscribe(listener) {
    changeListeners.add(listener);
    return () => changeListeners.delete(listener);
  },
};

export function useAttention() {
  return useSyncExternalStore(AttentionStore.subscribe, AttentionStore.get);
}
