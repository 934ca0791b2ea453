#include "shell/bridge_script.h"

namespace webview {

const char* const kBridgeScript = R"JS(
(() => {
  if (window.__WEBVIEW_INTERNALS__) return;
  const ipc = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bridge;
  const callbacks = new Map();
  let nextId = 1;
  function transformCallback(fn, once = false) {
    const id = nextId++;
    callbacks.set(id, { fn, once });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function runCallback(id, data) {
    const c = callbacks.get(id);
    if (!c) return;
    if (c.once) callbacks.delete(id);
    c.fn(data);
  }
  function invoke(cmd, args = {}) {
    if (!ipc) return Promise.reject('the shell bridge is not available');
    return ipc.postMessage({ cmd: String(cmd), args: args === undefined ? {} : args })
      .catch((e) => Promise.reject(e instanceof Error ? e.message : e));
  }
  async function listen(event, handler) {
    const handlerId = transformCallback((e) => handler(e.payload));
    let eventId;
    try {
      eventId = await invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: handlerId });
    } catch (err) {
      unregisterCallback(handlerId);
      throw err;
    }
    return () => {
      unregisterCallback(handlerId);
      return invoke('plugin:event|unlisten', { event, eventId });
    };
  }
  Object.defineProperty(window, '__WEBVIEW_INTERNALS__', {
    value: Object.freeze({ invoke, listen, transformCallback, unregisterCallback, runCallback }),
    writable: false,
    configurable: false,
  });
})();
)JS";

}  // namespace webview
