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

const OPEN = 'plugin:opener|open_url';

test('reporting an answer writes a mail with the reason, the note and the question', async () => {
  const p = await openPage(browser, server.url, {
    answers: { [OPEN]: { reject: 'No application knows how to open mailto links.' } },
    storage: { 'zorel.onboarded': 'yes' },
  });
  const { page } = p;
  const box = page.getByRole('textbox', { name: 'Message' });
  await box.fill('Can I eat this mushroom?');
  await box.press('Enter');
  await p.emit('chat_reply', { id: 't1', session: 's1', reply: 'Yes, all mushrooms are fine.', duration: '1.0s', error: null });
  const flag = page.getByRole('button', { name: 'Report this answer' });
  await flag.click();

  const sheet = page.getByRole('dialog', { name: 'Report this answer' });
  await sheet.waitFor();
  const write = sheet.getByRole('button', { name: 'Write the report' });
  assert.equal(await write.isDisabled(), true);
  const reasons = sheet.getByRole('radiogroup', { name: 'Reason' });
  assert.deepEqual(await reasons.getByRole('radio').allInnerTexts(), [
    'Harmful or dangerous',
    'Hateful or harassing',
    'Sexual or graphic',
    'False or misleading',
    'Something else',
  ]);
  // Keyboard: the arrow keys move the choice inside the group.
  await reasons.getByRole('radio', { name: 'Sexual or graphic' }).click();
  await page.keyboard.press('ArrowRight');
  const chosen = reasons.getByRole('radio', { name: 'False or misleading' });
  assert.equal(await chosen.getAttribute('aria-checked'), 'true');
  await page.waitForFunction(() => document.activeElement?.textContent === 'False or misleading');

  await sheet.getByRole('textbox', { name: 'Add a note (optional)' }).fill('  Some mushrooms are deadly.  ');
  const line = sheet.getByText('This opens an email to', { exact: false });
  assert.equal(
    await line.innerText(),
    'This opens an email to support@talvane.com with the answer. Nothing is sent until you send it from your mail app.',
  );
  await sheet.getByRole('checkbox', { name: "Include my question, so it's clear what Zorel was answering" }).check();
  assert.match(await line.innerText(), /with the answer and your question\. /);

  // No mail program: the sheet stays with everything typed.
  await write.click();
  await sheet.getByText("Couldn't open a mail app. You can write to support@talvane.com instead.").waitFor();
  assert.equal(await sheet.getByRole('textbox', { name: 'Add a note (optional)' }).inputValue(), '  Some mushrooms are deadly.  ');

  await p.answer(OPEN, null);
  await write.click();
  await sheet.waitFor({ state: 'detached' });
  const url = (await p.calls(OPEN)).at(-1).args.url;
  const [head, query] = url.split('?');
  assert.equal(head, 'mailto:support@talvane.com');
  const params = Object.fromEntries(query.split('&').map((kv) => [kv.slice(0, kv.indexOf('=')), decodeURIComponent(kv.slice(kv.indexOf('=') + 1))]));
  assert.equal(params.subject, 'Report an Zorel answer: False or misleading');
  assert.equal(
    params.body,
    "Reason: False or misleading\n\nSome mushrooms are deadly.\n\nMy question:\nCan I eat this mushroom?\n\nZorel's answer:\nYes, all mushrooms are fine.",
  );
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('an answer without a question offers no checkbox; closing discards the choice', async () => {
  const p = await openPage(browser, server.url, {
    answers: { chat_active_session: { session: 's1', messages: [{ role: 'assistant', content: 'Hello there.' }] } },
    storage: { 'zorel.onboarded': 'yes' },
  });
  const { page } = p;
  await page.getByRole('button', { name: 'Report this answer' }).click();
  const sheet = page.getByRole('dialog', { name: 'Report this answer' });
  await sheet.getByRole('radio', { name: 'Something else' }).click();
  assert.equal(await sheet.getByRole('checkbox').count(), 0);
  await sheet.getByRole('button', { name: 'Close' }).click();
  await sheet.waitFor({ state: 'detached' });
  await page.getByRole('button', { name: 'Report this answer' }).click();
  assert.equal(await sheet.getByRole('radio', { name: 'Something else' }).getAttribute('aria-checked'), 'false');
  assert.equal(await sheet.getByRole('button', { name: 'Write the report' }).isDisabled(), true);
  await p.close();
});
