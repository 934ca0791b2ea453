import { after, before, test } from 'node:test';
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

const KEY = '0123456789abcdef';
const TASK = 'Email [email] the trip costs and call [phone] or [phone]';
const preview = (snippets) => ({
  payload: { job_id: 'job-7', task: TASK, context_snippets: snippets },
  redactions: [
    { kind: 'email', count: 1 },
    { kind: 'phone', count: 2 },
  ],
});
const mirror = {
  account_status: { email: 'ana@example.org', flags: { zorel_zorel: true }, computer: 'ready', key: KEY },
  cloud_health: { configured: true, reachable: true, ready: true },
  brain_status: { cloud: true },
  brain_route: { kind: 'delegate', task: 'Email ana@example.org the trip costs and call +351 912 345 678 or +351 913 000 000' },
  cloud_preview: { reject: 'Zorel Zorel could not read that job.' },
  cloud_dispatch: { reject: 'Zorel Zorel is offline.' },
  chat_record_job: null,
  brain_report_back: null,
  brain_abandon_turn: null,
};

test('the hand-off sheet: preview errors, redactions, a note, the exact data, a failed and a good send', async () => {
  const p = await openPage(browser, server.url, { answers: mirror, storage: { 'zorel.onboarded': 'yes' } });
  const { page } = p;
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'brain_status'));
  const box = page.getByRole('textbox', { name: 'Message' });
  await box.fill('Send the trip costs to Ana and call the hotel');
  await box.press('Enter');

  const sheet = page.getByRole('dialog', { name: 'Ask Zorel Zorel?' });
  await sheet.waitFor();
  const send = sheet.getByRole('button', { name: 'Send to Zorel Zorel' });
  // The first preview fails: its text shows and nothing can be sent.
  await sheet.getByText('Zorel Zorel could not read that job.').waitFor();
  assert.equal(await send.isDisabled(), true);
  assert.equal(await sheet.getByText('Leaves your device').count(), 0);
  assert.equal(await sheet.getByText('Kept on your', { exact: false }).count(), 0);

  // An edit retries; the note goes as the only snippet and shows as a quoted paragraph.
  await p.answer('cloud_preview', preview(['Use the blue template']));
  const details = sheet.getByRole('button', { name: 'Edit or add a note' });
  assert.equal(await details.getAttribute('aria-controls'), 'consent-details');
  await details.click();
  assert.equal(await details.getAttribute('aria-expanded'), 'true');
  await sheet.getByLabel('A note for your Zorel Zorel').fill('Use the blue template');
  const panel = sheet.getByTestId('leaves-device');
  await panel.getByText('Use the blue template', { exact: true }).waitFor();
  assert.equal(await sheet.getByText('Zorel Zorel could not read that job.').count(), 0);
  const previews = (await p.calls('cloud_preview')).map((c) => c.args);
  assert.deepEqual(previews[0], { task: mirror.brain_route.task, snippets: [] });
  assert.deepEqual(previews.at(-1), { task: mirror.brain_route.task, snippets: ['Use the blue template'] });
  // Typing within the wait sends one request for the whole burst.
  assert.equal(previews.length, 2);

  await panel.getByText(TASK).waitFor();
  await sheet.getByText('Kept on your computer: 1 email address, 2 phone numbers.').waitFor();
  assert.equal(await sheet.getByLabel('The job').inputValue(), mirror.brain_route.task);

  await sheet.getByRole('button', { name: 'See the exact data' }).click();
  const exact = JSON.parse(await sheet.getByTestId('exact-data').innerText());
  assert.deepEqual(exact, preview(['Use the blue template']).payload);
  await sheet.getByRole('button', { name: 'Hide the exact data' }).click();
  assert.equal(await sheet.getByTestId('exact-data').count(), 0);

  // A failed send keeps the sheet and leaves the setting alone.
  const dontAsk = sheet.getByRole('switch', { name: "Don't ask me again" });
  assert.equal(await dontAsk.getAttribute('aria-checked'), 'false');
  await dontAsk.click();
  await send.click();
  await sheet.getByText('Zorel Zorel is offline.').waitFor();
  assert.equal(await send.isEnabled(), true);
  assert.equal(await page.evaluate((k) => localStorage.getItem(`zorel.askBeforeZorelZorel:${k}`), KEY), null);

  // A good send dispatches exactly the payload shown and remembers the choice.
  await p.answer('cloud_dispatch', { hold: true });
  await send.click();
  await sheet.getByRole('button', { name: 'Sending…' }).waitFor();
  assert.equal(await sheet.getByRole('button', { name: 'Sending…' }).isDisabled(), true);
  await p.release('cloud_dispatch', null);
  await sheet.waitFor({ state: 'detached' });
  await page.getByText('Handed to Zorel Zorel').waitFor();
  const dispatched = (await p.calls('cloud_dispatch')).map((c) => c.args.payload);
  assert.equal(dispatched.length, 2);
  assert.deepEqual(dispatched[1], preview(['Use the blue template']).payload);
  assert.equal(await page.evaluate((k) => localStorage.getItem(`zorel.askBeforeZorelZorel:${k}`), KEY), 'off');
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('closing the hand-off sheet with Escape lets the active brain answer and keeps the setting', async () => {
  const p = await openPage(browser, server.url, {
    answers: { ...mirror, cloud_preview: preview([]), brain_cloud_ask: null },
    storage: { 'zorel.onboarded': 'yes' },
  });
  const { page } = p;
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'brain_status'));
  const box = page.getByRole('textbox', { name: 'Message' });
  await box.fill('Call the hotel');
  await box.press('Enter');
  const sheet = page.getByRole('dialog', { name: 'Ask Zorel Zorel?' });
  await sheet.getByText('Kept on your computer: 1 email address, 2 phone numbers.').waitFor();
  await sheet.getByRole('switch', { name: "Don't ask me again" }).click();
  await page.keyboard.press('Escape');
  await sheet.waitFor({ state: 'detached' });
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'local_ask' || c.cmd === 'brain_cloud_ask'));
  assert.equal((await p.calls('cloud_dispatch')).length, 0);
  assert.equal(await page.evaluate((k) => localStorage.getItem(`zorel.askBeforeZorelZorel:${k}`), KEY), null);
  await p.close();
});
