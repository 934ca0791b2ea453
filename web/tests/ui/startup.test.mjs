import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, startServer } from './harness.mjs';

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const firstStart = { chat_get_status: { status: 'unloaded', model_name: null, approx_memory: null, history_length: 0 } };
const statusLine = (page) => page.locator('main p[aria-live]');

describe('the first start', () => {
  test('downloads the model with progress, retries after an error, then opens the chat', async () => {
    const p = await openPage(browser, server.url, { answers: firstStart });
    const { page } = p;
    const start = page.getByRole('button', { name: 'Give Zorel a brain' });
    await start.waitFor();
    await page.getByRole('button', { name: 'Skip for now' }).waitFor();
    assert.equal(await statusLine(page).innerText(), 'One-time download, about 1 GB. Wi-Fi is best. You can give Zorel a brain later in Settings.');
    assert.equal((await p.calls('local_model_cached')).length, 1);
    assert.equal((await p.calls('local_load')).length, 0);

    await start.click();
    assert.equal((await p.calls('local_load')).length, 1);
    await p.emit('chat_status_changed', { status: 'loading', model_name: null, error: null });
    const bar = page.getByRole('progressbar', { name: "Downloading Zorel's brain" });
    await bar.waitFor();
    assert.equal(await statusLine(page).innerText(), 'Starting the download…');
    const fill = page.getByTestId('download-fill');
    assert.equal(await fill.evaluate((el) => el.style.width), '3%');

    await p.emit('model_progress', { downloaded: 500_000_000, total: 941_000_000, reconnecting: false });
    await page.getByText('500 MB of 941 MB').waitFor();
    assert.equal(await bar.getAttribute('aria-valuenow'), '53');
    assert.equal(await fill.evaluate((el) => parseFloat(el.style.width).toFixed(1)), '53.1');

    await p.emit('model_progress', { downloaded: 500_000_000, total: 941_000_000, reconnecting: true });
    await page.getByText('The connection dropped. Picking up where it left off…').waitFor();
    assert.match(await fill.getAttribute('class'), /opacity-40/);

    await p.emit('chat_status_changed', { status: 'error', model_name: null, error: 'The download stopped. Check your connection.' });
    const retry = page.getByRole('button', { name: 'Try again' });
    await retry.waitFor();
    await page.getByRole('alert').getByText('The download stopped. Check your connection.').waitFor();
    assert.equal(await bar.count(), 0);

    await retry.click();
    assert.equal((await p.calls('local_load')).length, 2);
    await p.emit('chat_status_changed', { status: 'loading', model_name: null, error: null });
    await p.emit('model_progress', { downloaded: 1_200_000_000, total: 1_200_000_000, reconnecting: false });
    await page.getByText('Waking up…').waitFor();
    assert.equal(await page.getByRole('alert').count(), 0);

    await p.emit('chat_status_changed', { status: 'ready', model_name: 'Qwen2.5', error: null });
    await page.getByRole('textbox', { name: 'Message' }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('zorel.onboarded')), 'yes');
    const cues = (await p.calls()).filter((c) => c.cmd.startsWith('plugin:haptics')).map((c) => c.args.type ?? c.args.style ?? 'pick');
    assert.ok(cues.includes('error') && cues.includes('success'), `haptic cues ${cues}`);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a cached model starts loading at once', async () => {
    const p = await openPage(browser, server.url, { answers: { ...firstStart, local_model_cached: true } });
    await p.page.getByText('Starting the download…').waitFor();
    assert.equal((await p.calls('local_load')).length, 1);
    const order = (await p.calls()).map((c) => c.cmd).filter((c) => ['chat_get_status', 'account_status', 'chat_active_session'].includes(c));
    assert.deepEqual(order.slice(0, 3), ['chat_get_status', 'account_status', 'chat_active_session']);
    await p.close();
  });

  test('"Skip for now" opens the chat without a brain and is remembered', async () => {
    const p = await openPage(browser, server.url, { answers: firstStart });
    const { page } = p;
    await page.getByRole('button', { name: 'Skip for now' }).click();
    const box = page.getByRole('textbox', { name: 'Message' });
    await box.waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('zorel.onboarded')), 'yes');
    await box.fill('Hello?');
    await box.press('Enter');
    await page.getByText('Give Zorel a brain first').waitFor();
    assert.equal((await p.calls('local_ask')).length, 0);
    await p.close();
  });

  test('a returning user sees the splash, which ends on a key press', async () => {
    const p = await openPage(browser, server.url, {
      storage: { 'zorel.onboarded': 'yes' },
      answers: { chat_get_status: { status: 'loading', model_name: null, approx_memory: null, history_length: 0 } },
      reducedMotion: 'no-preference',
    });
    const { page } = p;
    await page.getByRole('status', { name: 'Zorel is starting' }).waitFor();
    await page.waitForTimeout(300);
    await page.keyboard.press('Space');
    await page.getByRole('textbox', { name: 'Message' }).waitFor({ timeout: 2000 });
    await p.close();
  });
});

test('the mascot flies from the first-run screen into the chat', async () => {
  const p = await openPage(browser, server.url, { answers: firstStart, reducedMotion: 'no-preference' });
  const { page } = p;
  // The flight is recorded as it starts: on a loaded machine it may be over
  // before the test could look at the running animations.
  await page.evaluate(() => {
    window.__flights = [];
    const animate = Element.prototype.animate;
    Element.prototype.animate = function (frames, options) {
      if (this.matches('[role="img"][aria-label="Zorel"]')) window.__flights.push(options?.duration);
      return animate.call(this, frames, options);
    };
  });
  await page.getByRole('button', { name: 'Give Zorel a brain' }).click();
  await p.emit('chat_status_changed', { status: 'loading', model_name: null, error: null });
  await p.emit('chat_status_changed', { status: 'ready', model_name: 'Qwen2.5', error: null });
  const mascot = page.getByRole('img', { name: 'Zorel' });
  await mascot.waitFor();
  await page.waitForFunction(() => window.__flights.length > 0);
  assert.deepEqual(await page.evaluate(() => window.__flights), [760]);
  // Landing: a hop. The "pick" cue that follows an on-time landing is left to
  // the unit tests of the timing rule: a loaded machine rightly drops it here.
  await page.waitForSelector('.zorel-bot svg.bot-hop', { timeout: 3000 });
  await p.close();
});

describe('the theme', () => {
  const background = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);

  test('the address parameter wins over the system', async () => {
    let p = await openPage(browser, server.url, { storage: { 'zorel.onboarded': 'yes' }, query: '?theme=dark' });
    await p.page.getByRole('textbox', { name: 'Message' }).waitFor();
    assert.equal(await p.page.evaluate(() => document.documentElement.classList.contains('dark')), true);
    assert.equal(await background(p.page), 'rgb(18, 21, 19)');
    await p.close();

    p = await openPage(browser, server.url, { storage: { 'zorel.onboarded': 'yes' }, query: '?theme=light', colorScheme: 'dark' });
    await p.page.getByRole('textbox', { name: 'Message' }).waitFor();
    assert.equal(await p.page.evaluate(() => document.documentElement.classList.contains('dark')), false);
    assert.equal(await background(p.page), 'rgb(249, 248, 246)');
    await p.close();
  });

  test('without the parameter it follows the system live', async () => {
    const p = await openPage(browser, server.url, { storage: { 'zorel.onboarded': 'yes' }, colorScheme: 'dark' });
    const { page } = p;
    await page.getByRole('textbox', { name: 'Message' }).waitFor();
    assert.equal(await background(page), 'rgb(18, 21, 19)');
    assert.equal(
      await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--line').trim()),
      '255 255 255',
    );
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
    assert.equal(await background(page), 'rgb(249, 248, 246)');
    await p.close();
  });
});
