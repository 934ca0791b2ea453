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

// Berlin is an hour ahead of UTC in March: local midnight of the 10th is 23:00 UTC on the 9th.
const NOW = Date.UTC(2026, 2, 9, 23, 1); // 10 March, 00:01 local
const session = (id, title, updated, count) => ({ id, title, created_at: updated, updated_at: updated, message_count: count });
const trip = session('s1', 'Trip plans', Date.UTC(2026, 2, 9, 22, 59), 4); // 9 March, 23:59 local
const fresh = session('s3', 'Morning notes', Date.UTC(2026, 2, 9, 23, 0, 30), 3); // 10 March, 00:00 local
const soup = session('s2', 'Soup recipe', Date.UTC(2026, 2, 8, 11, 0), 2); // 8 March, noon local
const clock = { fixedTime: NOW, timezoneId: 'Europe/Berlin', locale: 'en-GB' };

test('the rail: relative dates, deleting with a confirmation, deleting the active conversation, a failed delete', async () => {
  const p = await openPage(browser, server.url, {
    ...clock,
    answers: { chat_list_sessions: [fresh, trip, soup], chat_delete_session: null, chat_new_session: 's9' },
    storage: { 'zorel.onboarded': 'yes' },
  });
  const { page } = p;
  const chats = page.getByTestId('rail-chats');
  const rows = chats.locator('li');
  await rows.nth(2).waitFor();
  assert.deepEqual(
    (await rows.allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim()),
    ['Morning notes Today', 'Trip plans Yesterday', 'Soup recipe 8 Mar'],
  );
  assert.equal(await chats.getByRole('button', { name: /Trip plans/ }).first().getAttribute('aria-current'), 'true');

  // The confirmation takes the focus and is undone by going elsewhere.
  await chats.getByRole('button', { name: 'Delete Soup recipe' }).click();
  const confirm = chats.getByRole('button', { name: 'Confirm delete Soup recipe' });
  await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Confirm delete Soup recipe');
  await page.getByRole('textbox', { name: 'Message' }).click();
  await confirm.waitFor({ state: 'detached' });
  assert.equal((await p.calls('chat_delete_session')).length, 0);

  // Deleting another conversation leaves the chat as it is.
  await p.answer('chat_list_sessions', [fresh, trip]);
  await chats.getByRole('button', { name: 'Delete Soup recipe' }).click();
  await confirm.click();
  await chats.getByText('Soup recipe').waitFor({ state: 'detached' });
  assert.deepEqual((await p.calls('chat_delete_session')).map((c) => c.args), [{ session: 's2' }]);
  assert.equal((await p.calls('chat_new_session')).length, 0);

  // Deleting the active one starts a new empty conversation.
  await p.answer('chat_list_sessions', [fresh]);
  await chats.getByRole('button', { name: 'Delete Trip plans' }).click();
  await chats.getByRole('button', { name: 'Confirm delete Trip plans' }).click();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'chat_new_session'));

  // A failed delete says why above the list and keeps the list.
  await p.answer('chat_delete_session', { reject: 'That conversation is gone.' });
  await chats.getByRole('button', { name: 'Delete Morning notes' }).click();
  await chats.getByRole('button', { name: 'Confirm delete Morning notes' }).click();
  await chats.getByText('That conversation is gone.').waitFor();
  await chats.getByText('Morning notes').waitFor();
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('the conversations sheet in a narrow window: limit, question counts, opening a conversation, Escape', async () => {
  const p = await openPage(browser, server.url, {
    ...clock,
    viewport: { width: 600, height: 760 },
    answers: {
      chat_list_sessions: [fresh, soup],
      chat_switch_session: [
        { role: 'user', content: 'What soup is quick?' },
        { role: 'assistant', content: 'Try a miso soup.' },
      ],
    },
    storage: { 'zorel.onboarded': 'yes' },
  });
  const { page } = p;
  await page.getByRole('textbox', { name: 'Message' }).waitFor();
  assert.equal(await page.getByRole('complementary', { name: 'Sidebar' }).count(), 0);
  // The list is not loaded while nothing shows it.
  assert.equal((await p.calls('chat_list_sessions')).length, 0);
  const opener = page.getByRole('button', { name: 'Conversations' });
  await opener.click();
  const sheet = page.getByRole('dialog', { name: 'Conversations' });
  await sheet.getByText('Zorel keeps your last 30.').waitFor();
  await p.emit('sessions_trimmed', { removed: 0, limit: 20 });
  await sheet.getByText('Zorel keeps your last 20.').waitFor();
  await sheet.getByText('Today · 2 questions').waitFor();
  await sheet.getByText('8 Mar · 1 question').waitFor();
  await page.keyboard.press('Escape');
  await sheet.waitFor({ state: 'detached' });
  await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Conversations');

  await opener.click();
  await sheet.getByRole('button', { name: /Soup recipe/ }).first().click();
  await sheet.waitFor({ state: 'detached' });
  await page.getByText('Try a miso soup.').waitFor();
  assert.deepEqual((await p.calls('chat_switch_session')).map((c) => c.args), [{ session: 's2' }]);
  await p.close();
});

test('an empty list shows its text only after it loaded', async () => {
  const p = await openPage(browser, server.url, { answers: { chat_list_sessions: { hold: true } }, storage: { 'zorel.onboarded': 'yes' } });
  const { page } = p;
  const chats = page.getByTestId('rail-chats');
  await chats.waitFor();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'chat_list_sessions'));
  assert.equal(await chats.getByText('Your chats show up after the first answer.').count(), 0);
  // Every load so far (the active conversation's arrival starts another) answers empty.
  await p.answer('chat_list_sessions', []);
  await p.releaseAll('chat_list_sessions', []);
  await chats.getByText('Your chats show up after the first answer.').waitFor();
  await p.close();
});
