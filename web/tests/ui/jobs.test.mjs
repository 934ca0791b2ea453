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

const signedIn = {
  account_status: { email: 'Ana@Example.org ', flags: { zorel_zorel: true }, computer: 'ready', key: '0123456789abcdef' },
  cloud_health: { configured: true, reachable: true, ready: true },
  brain_status: { cloud: true },
  brain_route: { kind: 'delegate', task: 'Make a spreadsheet of the trip costs' },
  cloud_preview: { payload: { job_id: 'job-1', task: 'Make a spreadsheet of the trip costs', context_snippets: [] }, redactions: [] },
  cloud_dispatch: null,
  chat_record_job: null,
  brain_report_back: null,
};

test('a routed message becomes a job that streams, is recorded and reported back', async () => {
  const p = await openPage(browser, server.url, {
    answers: signedIn,
    storage: { 'zorel.onboarded': 'yes', 'zorel.askBeforeZorelZorel:0123456789abcdef': 'off' },
  });
  const { page } = p;
  const box = page.getByRole('textbox', { name: 'Message' });
  await box.waitFor();
  await page.getByRole('button', { name: /Build something/ }).waitFor();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'brain_status'));

  await box.fill('Make me a spreadsheet');
  await box.press('Enter');
  await page.getByText('Handed to Zorel Zorel').waitFor();
  const [route] = await p.calls('brain_route');
  assert.deepEqual(route.args, { message: 'Make me a spreadsheet', recent: [], messageId: 'm0' });
  assert.deepEqual((await p.calls('cloud_preview')).map((c) => c.args), [{ task: 'Make a spreadsheet of the trip costs', snippets: [] }]);
  assert.deepEqual((await p.calls('cloud_dispatch'))[0].args.payload.job_id, 'job-1');
  assert.equal((await p.calls('local_ask')).length, 0);
  await page.getByRole('button', { name: 'Stop' }).waitFor();

  await p.emit('cloud_event', { job_id: 'job-1', kind: 'step', label: 'Opening a spreadsheet' });
  await page.getByText('Opening a spreadsheet', { exact: false }).first().waitFor();
  await p.emit('cloud_event', { job_id: 'job-1', kind: 'connection', online: false });
  await page.getByText('Reconnecting…').waitFor();
  await p.emit('cloud_event', { job_id: 'job-1', kind: 'connection', online: true });
  await p.emit('cloud_event', { job_id: 'job-1', kind: 'delta', text: 'The sheet is ' });
  await p.emit('cloud_event', { job_id: 'job-1', kind: 'delta', text: 'ready: **trip.xlsx**' });
  await page.getByText('Writing the answer', { exact: false }).first().waitFor();
  await p.emit('cloud_event', { job_id: 'job-1', kind: 'finished', ok: true, secs: 41.6 });
  await page.getByText('Done in 42s').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Stop' }).count(), 0);

  const shown = page.getByRole('button', { name: 'Show steps' });
  assert.equal(await shown.getAttribute('aria-expanded'), 'false');
  await shown.click();
  assert.equal(await page.getByRole('button', { name: 'Hide steps' }).getAttribute('aria-expanded'), 'true');

  const [record] = await p.calls('chat_record_job');
  assert.deepEqual(record.args, {
    session: 's1',
    original: 'Make me a spreadsheet',
    job: {
      job_id: 'job-1',
      task: 'Make a spreadsheet of the trip costs',
      text: 'The sheet is ready: **trip.xlsx**',
      steps: ['Opening a spreadsheet'],
      failed_steps: [],
      ok: true,
      secs: 41.6,
    },
  });
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'brain_report_back'));
  const [report] = await p.calls('brain_report_back');
  assert.deepEqual(report.args, { message: 'Make a spreadsheet of the trip costs', report: 'The sheet is ready: **trip.xlsx**' });

  // The cloud brain's answer to the report is labelled as a cloud answer.
  await p.emit('chat_text_delta', { session: 's1', id: 'r', delta: 'Your sheet is saved.' });
  await p.emit('chat_reply', { session: 's1', id: 'r', reply: 'Your sheet is saved.', duration: null, error: null });
  await page.getByRole('img', { name: 'Answered by Zorel Cloud' }).nth(1).waitFor();
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('a stopped job shows "Stopped" and is recorded as not ok', async () => {
  const p = await openPage(browser, server.url, {
    answers: signedIn,
    storage: { 'zorel.onboarded': 'yes', 'zorel.askBeforeZorelZorel:0123456789abcdef': 'off' },
  });
  const { page } = p;
  const box = page.getByRole('textbox', { name: 'Message' });
  await box.waitFor();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'brain_status'));
  await box.fill('Make me a spreadsheet');
  await box.press('Enter');
  await page.getByRole('button', { name: 'Stop' }).click();
  assert.equal((await p.calls('cloud_cancel')).length, 1);
  await page.getByText("Couldn't stop it. Try again.").waitFor();
  await p.emit('cloud_event', { job_id: 'job-1', kind: 'failed', message: 'Stopped.' });
  await p.emit('cloud_event', { job_id: 'job-1', kind: 'finished', ok: true, secs: 3 });
  await page.getByText('Stopped', { exact: true }).waitFor();
  await page.getByText('Stopped.', { exact: true }).waitFor();
  const [record] = await p.calls('chat_record_job');
  assert.equal(record.args.job.ok, false);
  assert.equal(record.args.job.error, 'Stopped.');
  assert.equal((await p.calls('brain_report_back')).length, 0);
  await p.close();
});

async function openSignedIn(answers = {}) {
  const p = await openPage(browser, server.url, {
    answers: { ...signedIn, brain_route: { kind: 'answer' }, brain_abandon_turn: null, chat_forget_turn: true, ...answers },
    storage: { 'zorel.onboarded': 'yes', 'zorel.askBeforeZorelZorel:0123456789abcdef': 'off' },
  });
  await p.page.getByRole('textbox', { name: 'Message' }).waitFor();
  await p.page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'brain_status'));
  return p;
}

test('a late route takes over a running device answer: the rest never shows', async () => {
  const p = await openSignedIn();
  const { page } = p;
  const box = page.getByRole('textbox', { name: 'Message' });
  await box.fill('Make me a spreadsheet');
  await box.press('Enter');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'local_ask'));
  assert.equal((await p.calls('brain_route'))[0].args.messageId, 'm0');
  await p.emit('chat_text_delta', { session: 's1', id: 't', delta: 'I can describe one: ' });
  await page.getByText('I can describe one:').waitFor();

  await p.emit('route_delegate', { message_id: 'm0', task: 'Make a spreadsheet of the trip costs' });
  await page.getByText('Handed to Zorel Zorel').waitFor();
  assert.deepEqual((await p.calls('brain_abandon_turn')).map((c) => c.args), [{ session: 's1' }]);
  assert.equal((await p.calls('chat_forget_turn')).length, 0);
  await p.emit('chat_text_delta', { session: 's1', id: 't', delta: 'columns A to C' });
  await page.waitForTimeout(100);
  assert.equal(await page.getByText('I can describe one:').count(), 0);
  assert.equal(await page.getByText('columns A to C').count(), 0);
  await box.fill('And a chart?');
  assert.equal(await page.getByRole('button', { name: 'Send' }).isEnabled(), true);

  // The job's report goes back to the cloud brain, whose answer streams in.
  await p.emit('cloud_event', { job_id: 'job-1', kind: 'answer', text: 'Saved trip.xlsx' });
  await p.emit('cloud_event', { job_id: 'job-1', kind: 'finished', ok: true, secs: 20 });
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'brain_report_back'));
  await p.emit('chat_text_delta', { session: 's1', id: 'r', delta: 'Your sheet is in Downloads' });
  await page.getByText('Your sheet is in Downloads').waitFor();
  await p.close();
});

test('a route after the device answered removes the stored exchange', async () => {
  const p = await openSignedIn();
  const { page } = p;
  const box = page.getByRole('textbox', { name: 'Message' });
  await box.fill('Make me a spreadsheet');
  await box.press('Enter');
  await p.emit('chat_text_delta', { session: 's1', id: 't', delta: 'Here is a table.' });
  await p.emit('chat_reply', { session: 's1', id: 't', reply: 'Here is a table.', duration: '1.0s', error: null });
  await page.getByRole('button', { name: 'Copy' }).waitFor();
  await p.emit('route_delegate', { message_id: 'm0', task: 'Make a spreadsheet of the trip costs' });
  await page.getByText('Handed to Zorel Zorel').waitFor();
  assert.deepEqual((await p.calls('chat_forget_turn')).map((c) => c.args), [{ session: 's1', message: 'Make me a spreadsheet' }]);
  assert.equal((await p.calls('brain_abandon_turn')).length, 0);
  assert.equal(await page.getByText('Here is a table.').count(), 0);
  // A route for an older message is ignored.
  await p.emit('route_delegate', { message_id: 'm7', task: 'Something else' });
  assert.equal((await p.calls('cloud_preview')).length, 1);
  await p.close();
});

test('with the cloud brain preferred the route carries no message id', async () => {
  const p = await openPage(browser, server.url, {
    answers: { ...signedIn, brain_route: { kind: 'answer' }, brain_cloud_ask: null },
    storage: { 'zorel.onboarded': 'yes', 'zorel.brain': 'cloud' },
  });
  const { page } = p;
  const box = page.getByRole('textbox', { name: 'Message' });
  await box.waitFor();
  await page.getByText('Zorel Cloud · type / for commands').waitFor();
  await box.fill('First');
  await box.press('Enter');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'brain_cloud_ask'));
  const [route] = await p.calls('brain_route');
  assert.deepEqual(route.args, { message: 'First', recent: [] });
  assert.deepEqual((await p.calls('brain_cloud_ask'))[0].args, { message: 'First', delegate: true });
  await page.getByText('Thinking…', { exact: true }).waitFor();
  await p.close();
});
