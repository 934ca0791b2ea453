// Serves the built page on 127.0.0.1 and opens it in headless Chromium with a
// stand-in for the native bridge.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize, resolve } from 'node:path';
import { chromium } from 'playwright-core';

const CHROMIUM = process.env.ZOREL_CHROMIUM || '/usr/bin/chromium';
const ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
// The same policy the native shell sends with the page.
const POLICY = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self'";

export const distDir = resolve(process.env.ZOREL_WEB_DIST || 'dist');

export async function startServer(dir = distDir) {
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    let file = normalize(join(dir, path === '/' ? 'index.html' : path));
    if (!file.startsWith(dir)) file = join(dir, 'index.html');
    try {
      const body = await readFile(file);
      const headers = { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' };
      if (extname(file) === '.html') headers['Content-Security-Policy'] = POLICY;
      res.writeHead(200, headers).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((ok) => server.close(ok)) };
}

export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: ARGS, headless: true });
}

const DEFAULT_ANSWERS = {
  chat_get_status: { status: 'ready', model_name: 'Qwen2.5-1.5B-Instruct', approx_memory: '1.1 GB', history_length: 0 },
  account_status: { email: null, flags: {}, computer: 'none', key: null },
  flags_refresh: null,
  cloud_health: { configured: true, reachable: false, ready: false },
  brain_status: { cloud: false },
  chat_active_session: { session: 's1', messages: [] },
  chat_list_sessions: [],
  local_model_cached: false,
  local_load: null,
  local_ask: null,
  memory_list: [],
};

// Runs in the page before its script: records every command and answers it
// from the table ({reject: text} rejects with the text).
function installStandIn({ answers, storage }) {
  for (const [k, v] of Object.entries(storage)) window.localStorage.setItem(k, v);
  window.__calls = [];
  window.__held = {};
  window.__answers = answers;
  window.__zorelTestBridge = {
    call(cmd, args) {
      window.__calls.push({ cmd, args });
      if (cmd.startsWith('plugin:') && !(cmd in window.__answers)) return null;
      if (!(cmd in window.__answers)) return Promise.reject(`no answer for ${cmd}`);
      const a = window.__answers[cmd];
      if (a && typeof a === 'object' && 'reject' in a) return Promise.reject(a.reject);
      if (a && typeof a === 'object' && 'hold' in a) {
        // Held until the test releases it with an answer.
        return new Promise((resolve, reject) => (window.__held[cmd] ??= []).push({ resolve, reject }));
      }
      return JSON.parse(JSON.stringify(a));
    },
  };
}

/**
 * Opens the page. `answers` override the default command answers,
 * `storage` seeds local storage, `query` is appended to the address,
 * `fixedTime` pins the page's wall clock (timers keep running).
 */
export async function openPage(
  browser,
  url,
  { answers = {}, storage = {}, query = '', reducedMotion = 'reduce', colorScheme = 'light', viewport = { width: 900, height: 760 }, timezoneId, locale, fixedTime } = {},
) {
  const context = await browser.newContext({ reducedMotion, colorScheme, viewport, timezoneId, locale });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  if (fixedTime !== undefined) await page.clock.setFixedTime(fixedTime);
  await page.addInitScript(installStandIn, { answers: { ...DEFAULT_ANSWERS, ...answers }, storage });
  await page.goto(url + query);
  return {
    page,
    errors,
    emit: (name, payload) => page.evaluate(([n, p]) => window.__zorelEvent(n, p), [name, payload]),
    calls: (cmd) => page.evaluate((c) => window.__calls.filter((x) => !c || x.cmd === c), cmd),
    answer: (cmd, value) => page.evaluate(([c, v]) => (window.__answers[c] = v), [cmd, value]),
    // Answers the oldest held call of a command ({reject: text} rejects it).
    release: (cmd, value) =>
      page.evaluate(
        ([c, v]) => {
          const held = window.__held[c]?.shift();
          if (!held) throw new Error(`nothing held for ${c}`);
          if (v && typeof v === 'object' && 'reject' in v) held.reject(v.reject);
          else held.resolve(v);
        },
        [cmd, value ?? null],
      ),
    releaseAll: (cmd, value) =>
      page.evaluate(
        ([c, v]) => {
          for (const held of window.__held[c]?.splice(0) ?? []) held.resolve(v);
        },
        [cmd, value ?? null],
      ),
    close: () => context.close(),
  };
}
