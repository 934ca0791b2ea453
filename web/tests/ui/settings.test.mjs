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
const signedIn = {
  account_status: { email: 'ana@example.org', flags: { zorel_zorel: true }, computer: 'ready', key: KEY },
  cloud_health: { configured: true, reachable: true, ready: true },
  brain_status: { cloud: true },
  settings_get: { cloudMemory: true },
  telemetry_summary: { device: { answers: 8, firstWordMs: 1234, wordsPerSec: 14.5, durationMs: 9000 }, cloud: null },
  memory_cloud_set: { reject: 'Settings could not be saved.' },
  account_sign_out: { email: null, flags: {}, computer: 'none', key: null },
};
const signedOutView = { email: null, flags: {}, computer: 'none', key: null };

const focusedName = (page) => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent);

test('the settings sheet: choosing the brain, cloud memory, the hand-off switch, signing out, Escape', async () => {
  const p = await openPage(browser, server.url, { answers: signedIn, storage: { 'zorel.onboarded': 'yes' } });
  const { page } = p;
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'brain_status'));
  const opener = page.getByRole('complementary', { name: 'Sidebar' }).getByRole('button', { name: 'Settings' });
  await opener.click();
  const sheet = page.getByRole('dialog', { name: 'Settings' });
  await sheet.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'dialog');
  await sheet.getByText('First word 1.2 s · 14.5 words/s · last 8').waitFor();
  await sheet.getByText('Connected · Zorel Brain').waitFor();

  // Both brains answer: a radio group, and choosing is remembered.
  const brains = sheet.getByRole('radiogroup', { name: 'Active brain' });
  const cloud = brains.getByRole('radio', { name: /Zorel Cloud/ });
  assert.equal(await brains.getByRole('radio', { name: /On this device/ }).getAttribute('aria-checked'), 'true');
  await cloud.click();
  assert.equal(await cloud.getAttribute('aria-checked'), 'true');
  assert.equal(await page.evaluate(() => localStorage.getItem('zorel.brain')), 'cloud');
  await sheet.getByText(/^Tap a brain to choose which one answers\. .*, and they include what Zorel knows about you\.$/).waitFor();

  // A failing cloud-memory change returns the switch to where it was.
  const memory = sheet.getByRole('switch', { name: 'Let the cloud brain use what Zorel knows' });
  assert.equal(await memory.isChecked(), true);
  await memory.click();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'memory_cloud_set'));
  assert.deepEqual((await p.calls('memory_cloud_set'))[0].args, { on: false });
  await page.waitForFunction(() => document.querySelector('input[role="switch"]').checked === true);

  // "Don't ask me again" writes the account's own key.
  await sheet.getByRole('switch', { name: "Don't ask me again" }).click();
  assert.equal(await page.evaluate((k) => localStorage.getItem(`zorel.askBeforeZorelZorel:${k}`), KEY), 'off');
  assert.equal(await page.evaluate(() => localStorage.getItem('zorel.askBeforeZorelZorel')), null);

  // Signing out: the refresh that follows turns the Account section into the sign-in form.
  await sheet.getByText('ana@example.org').waitFor();
  await p.answer('account_status', signedOutView);
  await p.answer('brain_status', { cloud: false });
  await sheet.getByRole('button', { name: 'Sign out' }).click();
  await sheet.getByRole('textbox', { name: 'Email' }).waitFor();
  assert.equal((await p.calls('account_sign_out')).length, 1);
  await sheet.getByText('Sign in to use it').waitFor();
  assert.equal(await sheet.getByRole('radiogroup', { name: 'Active brain' }).count(), 0);
  assert.equal(await sheet.getByText('Tap a brain', { exact: false }).count(), 0);
  assert.equal(await sheet.getByRole('switch', { name: "Don't ask me again" }).count(), 0);

  // Escape closes the sheet and gives the focus back to the button that opened it.
  await page.keyboard.press('Escape');
  await sheet.waitFor({ state: 'detached' });
  assert.equal(await focusedName(page), 'Settings');
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('the settings sheet: loading the device brain, signing in with errors, connecting the cloud brain after sign-in', async () => {
  const p = await openPage(browser, server.url, {
    answers: {
      chat_get_status: { status: 'unloaded', model_name: null, approx_memory: null, history_length: 0 },
      settings_get: { cloudMemory: false },
      telemetry_summary: { reject: 'No figures yet.' },
      account_sign_in: { reject: "That email and password don't match." },
      brain_connect_cloud: { reject: "Couldn't reach Talvane. Try again in a minute." },
    },
    storage: { 'zorel.onboarded': 'yes' },
  });
  const { page } = p;
  await page.getByRole('textbox', { name: 'Message' }).waitFor();
  await p.emit('chat_status_changed', { status: 'error', model_name: null, error: 'The download stopped.' });
  await page.getByRole('button', { name: 'Settings' }).click();
  const sheet = page.getByRole('dialog', { name: 'Settings' });
  await sheet.getByText('The download stopped.').waitFor();
  await sheet.getByText('Not yet · about 1 GB download').waitFor();

  await sheet.getByRole('button', { name: 'Try again' }).click();
  assert.equal((await p.calls('local_load')).length, 1);
  await p.emit('chat_status_changed', { status: 'loading', model_name: null, error: null });
  await p.emit('model_progress', { downloaded: 500_000_000, total: 941_000_000, reconnecting: false });
  await sheet.getByText('Downloading 500 MB of 941 MB').waitFor();
  assert.equal(await sheet.getByText('The download stopped.').count(), 0);
  assert.match(await sheet.getByTestId('load-bar').locator('div').getAttribute('style'), /width: 53\.1/);
  await p.emit('model_progress', { downloaded: 941_000_000, total: 941_000_000, reconnecting: false });
  await sheet.getByText('Waking up…').waitFor();

  // Asking for the cloud brain while signed out leads to the sign-in form.
  await sheet.getByText('Sign in to use it').waitFor();
  await sheet.getByRole('button', { name: 'Give Zorel cloud brain' }).click();
  const email = sheet.getByRole('textbox', { name: 'Email' });
  await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Email');
  const signIn = sheet.getByRole('button', { name: 'Sign in' });
  assert.equal(await signIn.isDisabled(), true);
  await email.fill('ana@example.org');
  assert.equal(await signIn.isDisabled(), true);
  const password = sheet.getByPlaceholder('Password');
  await password.fill('hunter22');
  await password.press('Enter');
  await sheet.getByText("That email and password don't match.").waitFor();
  assert.deepEqual((await p.calls('account_sign_in'))[0].args, { email: 'ana@example.org', password: 'hunter22' });

  // Signed in: the cloud brain is not linked yet, so it connects without a second press.
  await p.answer('account_sign_in', signedIn.account_status);
  await p.answer('account_status', signedIn.account_status);
  await p.answer('brain_status', { cloud: false });
  await signIn.click();
  await sheet.getByText("Couldn't reach Talvane. Try again in a minute.").waitFor();
  assert.equal(await sheet.getByText("That email and password don't match.").count(), 0);
  const connects = await p.calls('brain_connect_cloud');
  assert.ok(connects.length >= 1);
  await sheet.getByText('ana@example.org').waitFor();
  await sheet.getByText('Not set up yet').waitFor();

  // Deleting the account asks first; a failure shows inside the question, Cancel clears it.
  await p.answer('account_delete', { reject: "Your account couldn't be deleted. Try again later." });
  await sheet.getByRole('button', { name: 'Delete account' }).click();
  await sheet.getByText('Delete your Zorel account?').waitFor();
  assert.equal((await p.calls('account_delete')).length, 0);
  await sheet.getByRole('button', { name: 'Delete account' }).click();
  await sheet.getByText("Your account couldn't be deleted. Try again later.").waitFor();
  await sheet.getByRole('button', { name: 'Cancel' }).click();
  await sheet.getByText('Delete your Zorel account?').waitFor({ state: 'detached' });
  assert.equal(await sheet.getByText("Your account couldn't be deleted.", { exact: false }).count(), 0);
  assert.equal((await p.calls('account_delete')).length, 1);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('the update section installs, and after a failure offers the button again', async () => {
  const p = await openPage(browser, server.url, {
    answers: { update_install: { reject: 'signature_invalid' }, settings_get: { cloudMemory: false }, telemetry_summary: { device: null, cloud: null } },
    storage: { 'zorel.onboarded': 'yes' },
  });
  const { page } = p;
  await page.getByRole('textbox', { name: 'Message' }).waitFor();
  await p.emit('update_available', { version: '1.4.0', notes: null, selfUpdate: true });
  const box = page.getByRole('textbox', { name: 'Message' });
  await box.fill('/settings');
  await box.press('Enter');
  const sheet = page.getByRole('dialog', { name: 'Settings' });
  await sheet.getByText("Zorel restarts when it's done. Your conversations and notes stay as they are.").waitFor();
  // Tab stays inside the dialog: from the dialog to its first control, and back round to its last.
  await page.keyboard.press('Tab');
  assert.equal(await focusedName(page), 'Close');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focusedName(page), 'Privacy policy↗');
  await page.keyboard.press('Tab');
  assert.equal(await focusedName(page), 'Close');
  await sheet.getByRole('button', { name: 'Update to 1.4.0' }).click();
  await sheet.getByText("The update didn't install. Try again, or download it from talvane.com.").waitFor();
  assert.equal(await sheet.getByRole('button', { name: 'Update to 1.4.0' }).isEnabled(), true);
  // The close button closes it too.
  await sheet.getByRole('button', { name: 'Close' }).click();
  await sheet.waitFor({ state: 'detached' });
  await p.close();
});
