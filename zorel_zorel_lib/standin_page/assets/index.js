// Stand-in page until the web interface's build is embedded: it asks the core
// what the real page asks first and shows the answers.
const shell = window.__WEBVIEW_INTERNALS__;
const root = document.getElementById('root');
root.innerHTML = '<main><h1>Zorel Zorel</h1><p>The interface is being built.</p><p id="status"></p></main>';
const line = (text) => {
  const p = document.createElement('p');
  p.textContent = text;
  document.querySelector('main').appendChild(p);
};
async function start() {
  if (!shell) return line('Not running inside the desktop program.');
  for (const cmd of ['chat_get_status', 'account_status', 'chat_active_session']) {
    try {
      line(cmd + ': ' + JSON.stringify(await shell.invoke(cmd)));
    } catch (e) {
      line(cmd + ' failed: ' + e);
    }
  }
}
start();
