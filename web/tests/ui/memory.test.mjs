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

const note = (name, type, source, body) => ({ name, description: body, type, created: '2026-03-01', updated: '2026-03-01', source, body });
const lisbon = note('lives-in-lisbon', 'place', 'chat', 'Lives in Lisbon');
const ana = note('name-ana', 'about-me', 'told', 'Her name is Ana');
const tea = note('likes-tea', 'preference', 'edited', 'Likes green tea');

test('the memory panel: sections, editing with a failed and a good save, forgetting one and all', async () => {
  const p = await openPage(browser, server.url, {
    answers: { memory_list: [lisbon, ana, tea], memory_save: { reject: 'The note could not be saved.' }, memory_forget: null, memory_forget_all: null },
    storage: { 'zorel.onboarded': 'yes' },
  });
  const { page } = p;
  const rail = page.getByRole('complementary', { name: 'Sidebar' });
  await rail.getByLabel('3 saved').waitFor();
  await rail.getByRole('button', { name: /Memory/ }).click();
  const panel = page.getByRole('dialog', { name: 'What Zorel knows' });
  await panel.getByText('Her name is Ana').waitFor();
  assert.deepEqual(await panel.locator('h3').allInnerTexts(), ['ABOUT YOU', 'PREFERENCES', 'PLACES']);
  await panel.getByText('You asked Zorel to remember').waitFor();
  await panel.getByText('Edited by you').waitFor();
  await panel.getByText('Picked up in chat').waitFor();

  // Editing: an empty text cannot be saved; a failed save keeps the editor and its text.
  await panel.getByRole('button', { name: /^Likes green tea/ }).click();
  const editor = panel.getByRole('textbox', { name: 'Edit likes-tea' });
  assert.equal(await editor.inputValue(), 'Likes green tea');
  assert.equal(await editor.getAttribute('maxlength'), '600');
  await editor.fill('   ');
  assert.equal(await panel.getByRole('button', { name: 'Save' }).isDisabled(), true);
  await editor.fill('Likes green tea, no sugar');
  await panel.getByRole('button', { name: 'Save' }).click();
  await panel.getByText('The note could not be saved.').waitFor();
  assert.equal(await editor.inputValue(), 'Likes green tea, no sugar');

  const edited = { ...tea, body: 'Likes green tea, no sugar', source: 'edited' };
  await p.answer('memory_save', edited);
  await p.answer('memory_list', [lisbon, ana, edited]);
  await panel.getByRole('button', { name: 'Save' }).click();
  await panel.getByText('Likes green tea, no sugar').waitFor();
  assert.equal(await editor.count(), 0);
  assert.equal(await panel.getByText('The note could not be saved.').count(), 0);
  assert.deepEqual((await p.calls('memory_save')).at(-1).args, {
    draft: { name: 'likes-tea', description: '', type: 'preference', body: 'Likes green tea, no sugar' },
  });

  // Forgetting one note asks nothing.
  await p.answer('memory_list', [ana, edited]);
  await panel.getByRole('button', { name: 'Forget Lives in Lisbon' }).click();
  await panel.getByText('Lives in Lisbon').waitFor({ state: 'detached' });
  assert.deepEqual((await p.calls('memory_forget')).map((c) => c.args), [{ name: 'lives-in-lisbon' }]);
  assert.deepEqual(await panel.locator('h3').allInnerTexts(), ['ABOUT YOU', 'PREFERENCES']);

  // Forgetting everything asks once.
  await panel.getByRole('button', { name: 'Forget everything' }).click();
  await panel.getByText("This removes every note Zorel keeps about you. It can't be undone.").waitFor();
  assert.equal((await p.calls('memory_forget_all')).length, 0);
  await p.answer('memory_list', []);
  await panel.getByRole('button', { name: 'Forget everything' }).click();
  await panel.getByText('Nothing yet. Tell Zorel something about you, or say "remember …", and it shows up here.').waitFor();
  assert.equal((await p.calls('memory_forget_all')).length, 1);
  assert.equal(await panel.getByRole('button', { name: 'Forget everything' }).count(), 0);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('a failed first load shows its text and neither sections nor the empty text', async () => {
  const p = await openPage(browser, server.url, { answers: { memory_list: { reject: 'Memory is not available.' } }, storage: { 'zorel.onboarded': 'yes' } });
  const { page } = p;
  const box = page.getByRole('textbox', { name: 'Message' });
  await box.fill('/memory');
  await box.press('Enter');
  const panel = page.getByRole('dialog', { name: 'What Zorel knows' });
  await panel.getByText('Memory is not available.').waitFor();
  assert.equal(await panel.getByText('Nothing yet', { exact: false }).count(), 0);
  await p.close();
});

test('the memory notice: merged full limit, undo in reverse order, a failed undo, Manage', async () => {
  const p = await openPage(browser, server.url, {
    answers: { memory_save: ana, memory_forget: null },
    storage: { 'zorel.onboarded': 'yes' },
  });
  const { page } = p;
  await page.getByRole('textbox', { name: 'Message' }).waitFor();
  const changes = [
    { name: 'likes-cats', description: 'Likes cats', action: 'saved', previous: null },
    { name: 'name-ana', description: 'Her name is Ana', action: 'forgot', previous: ana },
  ];
  await p.emit('memory_changed', { changes });
  const notice = page.getByRole('status').filter({ hasText: 'Zorel will remember' });
  await notice.getByText('Zorel will remember: Likes cats; Her name is Ana').waitFor();
  await p.emit('memory_full', { limit: 50 });
  await notice.getByText('Zorel will remember: Likes cats; Her name is Ana · memory is full (50)').waitFor();

  await notice.getByRole('button', { name: 'Undo' }).click();
  await notice.waitFor({ state: 'detached' });
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'memory_forget'));
  const undo = (await p.calls()).filter((c) => c.cmd === 'memory_save' || c.cmd === 'memory_forget').map((c) => [c.cmd, c.args]);
  assert.deepEqual(undo, [
    ['memory_save', { draft: { name: 'name-ana', description: 'Her name is Ana', type: 'about-me', body: 'Her name is Ana' } }],
    ['memory_forget', { name: 'likes-cats' }],
  ]);

  // A failed undo stops at once and says why.
  await p.answer('memory_forget', { reject: 'That note is already gone.' });
  await p.emit('memory_changed', { changes: [changes[1], changes[0]] });
  await page.getByRole('button', { name: 'Undo' }).click();
  await page.getByText('That note is already gone.').waitFor();
  assert.equal((await p.calls('memory_save')).length, 1);

  // A full memory offers the panel.
  await p.emit('memory_full', { limit: 50 });
  const full = page.getByRole('status').filter({ hasText: "Zorel's memory is full (50 things)" });
  await full.getByRole('button', { name: 'Manage' }).click();
  await page.getByRole('dialog', { name: 'What Zorel knows' }).waitFor();
  assert.equal(await full.count(), 0);
  await p.close();
});
