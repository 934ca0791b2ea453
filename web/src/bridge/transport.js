// Transport between the page and the native program.
//
// Commands: the native shell registers a script message handler with reply
// named "bridge". The page posts {cmd: string, args: object} through
//   window.webkit.messageHandlers.bridge.postMessage(msg)
// which returns a Promise: it resolves with the command's JSON result (null
// for commands without a value) and rejects with the error text.
//
// Events: the native side evaluates a script calling the global function
//   window.__zorelEvent(name, payload)
// with the event's name and its JSON payload.
//
// Tests: a stand-in installed before the script loads as
//   window.__zorelTestBridge = { call(cmd, args) -> Promise }
// answers the commands instead of the native handler; it emits events
// through the same window.__zorelEvent.

const listeners = new Map();

function nativeHandler() {
  return window.webkit?.messageHandlers?.bridge ?? null;
}

function testBridge() {
  return window.__zorelTestBridge ?? null;
}

/** True when a native shell (or the tests' stand-in for it) answers commands. */
export const inShell = typeof window !== 'undefined' && (nativeHandler() !== null || testBridge() !== null);

/** Sends one command; resolves with its result, rejects with its error. */
export function post(cmd, args) {
  const message = { cmd, args: args ?? {} };
  const test = testBridge();
  if (test) return Promise.resolve().then(() => test.call(message.cmd, message.args));
  const handler = nativeHandler();
  if (!handler) return Promise.reject(new Error('The Zorel app is not running this page.'));
  // The webview may reject with an Error carrying the native text; the page
  // expects the text itself.
  const asText = (e) => {
    throw e instanceof Error ? e.message : e;
  };
  try {
    return Promise.resolve(handler.postMessage(message)).catch(asText);
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Registers a page-side listener; returns a function that removes it. */
export function listen(name, handler) {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  // A wrapper per registration, so the same handler can be registered twice
  // and removed once.
  const entry = (payload) => handler(payload);
  set.add(entry);
  return () => {
    set.delete(entry);
  };
}

function deliver(name, payload) {
  const set = listeners.get(name);
  if (!set) return;
  for (const entry of [...set]) {
    try {
      entry(payload);
    } catch (e) {
      // One failing listener must not keep the event from the others.
      console.error(e);
    }
  }
}

if (typeof window !== 'undefined') {
  window.__zorelEvent = deliver;
}
