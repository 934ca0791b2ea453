// Drives the shell from the page: a command, an event, refused calls, and a
// report of what happened back to the test.
const shell = window.__WEBVIEW_INTERNALS__;
const out = {};
const settle = (p) => p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));

async function main() {
  out.ping = await settle(shell.invoke('ping', { text: 'héllo ✓' }));
  out.spawned = await settle(shell.invoke('spawned_ping', { n: 41 }));
  const tick = new Promise((resolve) => {
    shell.listen('tick', (payload) => resolve(payload)).then(() => shell.invoke('emit_tick', {}));
  });
  out.tick = await tick;
  out.granted = await settle(shell.invoke('plugin:haptics|impact_feedback', { style: 'light' }));
  out.refused = await settle(shell.invoke('plugin:haptics|vibrate', { duration: 10 }));
  out.unknown = await settle(shell.invoke('no_such_command', {}));
  out.missing = await settle(shell.invoke('ping'));
  document.getElementById('status').textContent = 'bridge ok: ' + out.tick.text;
  // Two frames: the text above has been painted when the report goes out.
  requestAnimationFrame(() => requestAnimationFrame(() => shell.invoke('report', out)));
}

main().catch((e) => shell.invoke('report', { crashed: String(e) }));
