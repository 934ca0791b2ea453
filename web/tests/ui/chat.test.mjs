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

const onboarded = { 'zorel.onboarded': 'yes' };

async function openChat(options = {}) {
  const p = await openPage(browser, server.url, { storage: onboarded, ...options });
  await p.page.getByRole('textbox', { name: 'Message' }).waitFor();
  return p;
}

describe('a streamed answer', () => {
  test('arrives piece by piece and is rendered as Markdown with its actions at the end', async () => {
    const p = await openChat();
    const { page } = p;
    const box = page.getByRole('textbox', { name: 'Message' });
    await box.fill('What should I pack?');
    await box.press('Enter');
    assert.deepEqual((await p.calls('local_ask')).map((c) => c.args), [{ message: 'What should I pack?' }]);
    await page.getByText('Thinking privately…').waitFor();
    assert.equal(await box.inputValue(), '');

    const pieces = ['# Packing', ' list\n\nTake **warm** socks', ' and:\n\n- a map\n- water\n\n', '| item | count |\n|---|---|\n| tent | 1 |\n'];
    for (const delta of pieces.slice(0, 2)) await p.emit('chat_text_delta', { session: 's1', id: 't1', delta });
    const answer = page.locator('.answer').last();
    await answer.locator('h1', { hasText: 'Packing list' }).waitFor();
    // Still streaming: no thinking line, no actions yet.
    assert.equal(await page.getByText('Thinking privately…').count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Copy' }).count(), 0);

    for (const delta of pieces.slice(2)) await p.emit('chat_text_delta', { session: 's1', id: 't1', delta });
    // A piece of another conversation changes nothing.
    await p.emit('chat_text_delta', { session: 'other', id: 'x', delta: 'LEAKED' });
    await p.emit('chat_reply', { id: 't1', session: 's1', reply: pieces.join(''), duration: '2.4s', error: null });

    await page.getByRole('button', { name: 'Copy' }).waitFor();
    assert.equal(await answer.locator('strong').innerText(), 'warm');
    assert.equal(await answer.locator('li').count(), 2);
    assert.equal(await answer.locator('td').first().innerText(), 'tent');
    assert.equal(await page.getByText('LEAKED').count(), 0);
    await page.getByRole('img', { name: 'Answered on this device' }).waitFor();
    await page.getByText('· 2.4s').waitFor();
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a reply with an error shows only the error line', async () => {
    const p = await openChat();
    const { page } = p;
    const box = page.getByRole('textbox', { name: 'Message' });
    await box.fill('Hi');
    await box.press('Enter');
    await p.emit('chat_text_delta', { session: 's1', id: 't1', delta: 'Half an ans' });
    await p.emit('chat_reply', { id: 't1', session: 's1', reply: null, duration: null, error: 'Zorel lost its train of thought.' });
    await page.getByText('Zorel lost its train of thought.').waitFor();
    assert.equal(await page.getByText('Half an ans').count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Copy' }).count(), 0);
    await p.close();
  });

  test('a failed ask adds an error line and frees the composer', async () => {
    const p = await openChat({ answers: { local_ask: { reject: 'Zorel is still getting ready on this device.' } } });
    const { page } = p;
    const box = page.getByRole('textbox', { name: 'Message' });
    await box.fill('Hello');
    await box.press('Enter');
    await page.getByText('Zorel is still getting ready on this device.').waitFor();
    await box.fill('Again');
    assert.equal(await page.getByRole('button', { name: 'Send' }).isEnabled(), true);
    await p.close();
  });
});

describe('answers from the model are never markup', () => {
  test('HTML shows as text, scripts and handlers never run, unsafe links lose their address', async () => {
    const p = await openChat();
    const { page } = p;
    const box = page.getByRole('textbox', { name: 'Message' });
    await box.fill('Show me HTML');
    await box.press('Enter');
    const reply = [
      'Here: <script>window.__ran = "script"</script>',
      '',
      '<img src="x" onerror="window.__ran = \'img\'">',
      '',
      '<b onmouseover="window.__ran = \'b\'">bold?</b> and [click](javascript:window.__ran=\'link\') and [site](https://example.org/a)',
      '',
      '![pic](javascript:alert(1))',
    ].join('\n');
    await p.emit('chat_text_delta', { session: 's1', id: 't1', delta: reply });
    await p.emit('chat_reply', { id: 't1', session: 's1', reply, duration: '0.3s', error: null });
    const answer = page.locator('.answer').last();
    await page.getByRole('button', { name: 'Copy' }).waitFor();

    assert.equal(await answer.locator('script, img[onerror], b, iframe').count(), 0);
    const text = await answer.innerText();
    assert.match(text, /<script>window.__ran = "script"<\/script>/);
    assert.match(text, /<img src="x" onerror=/);
    const unsafe = answer.getByText('click');
    assert.equal((await unsafe.getAttribute('href')) ?? '', '');
    await unsafe.click();
    // Following it neither runs anything nor reloads the page.
    await page.getByText('Show me HTML').waitFor();
    assert.equal(await answer.getByText('site').getAttribute('href'), 'https://example.org/a');
    const images = await answer.locator('img').evaluateAll((els) => els.map((e) => e.getAttribute('src') ?? ''));
    assert.ok(images.every((src) => src === ''), `unexpected image address ${images}`);
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

describe('the composer', () => {
  test('has labels, works from the keyboard and runs slash commands', async () => {
    const p = await openChat();
    const { page } = p;
    const box = page.getByRole('textbox', { name: 'Message' });
    const send = page.getByRole('button', { name: 'Send' });
    assert.equal(await box.getAttribute('placeholder'), 'Ask anything');
    assert.equal(await send.isDisabled(), true);
    await page.getByText('Private, on this device · type / for commands').waitFor();

    // Keyboard only: Tab reaches the text area.
    await page.locator('body').focus();
    for (let i = 0; i < 8 && !(await box.evaluate((el) => el === document.activeElement)); i++) await page.keyboard.press('Tab');
    assert.equal(await box.evaluate((el) => el === document.activeElement), true);

    await page.keyboard.type('/');
    const run = page.getByRole('button', { name: 'Run command' });
    await run.waitFor();
    const list = page.getByRole('listbox', { name: 'Commands' });
    assert.equal(await list.getByRole('option').count(), 4);
    assert.equal(await list.getByRole('option', { selected: true }).innerText().then((t) => t.split('\n')[0]), '/new');
    await page.keyboard.press('ArrowUp');
    assert.match(await list.getByRole('option', { selected: true }).innerText(), /\/settings/);
    await page.keyboard.press('ArrowDown');
    assert.match(await list.getByRole('option', { selected: true }).innerText(), /\/new/);

    await page.keyboard.type('x');
    await page.getByText('No command called /x').waitFor();
    assert.equal(await run.isDisabled(), true);
    await page.keyboard.press('Enter');
    assert.equal(await box.inputValue(), '/x');
    await page.keyboard.press('Escape');
    assert.equal(await box.inputValue(), '');

    // "/new " with a space is a question, not a command.
    await page.keyboard.type('/SET');
    assert.match(await list.getByRole('option', { selected: true }).innerText(), /\/settings/);
    await page.keyboard.press('Escape');
    await page.keyboard.type('new ');
    await page.keyboard.press('Shift+Enter');
    await page.keyboard.type('second line');
    assert.equal(await box.inputValue(), 'new \nsecond line');
    assert.equal(await send.isEnabled(), true);
    await page.keyboard.press('Enter');
    assert.deepEqual((await p.calls('local_ask')).map((c) => c.args.message), ['new \nsecond line']);

    // While the answer is pending, Enter and the button do nothing.
    await box.fill('Another one');
    await page.keyboard.press('Enter');
    assert.equal(await box.inputValue(), 'Another one');
    assert.equal(await send.isDisabled(), true);
    assert.equal((await p.calls('local_ask')).length, 1);

    // /new starts a fresh conversation once the answer is in.
    await p.emit('chat_reply', { id: 't', session: 's1', reply: 'Done.', duration: '1.0s', error: null });
    await p.answer('chat_new_session', 's2');
    await box.fill('/ne');
    await page.keyboard.press('Tab');
    await page.getByText('Good morning.').or(page.getByText('Good afternoon.')).or(page.getByText('Good evening.')).or(page.getByText('Still up?')).waitFor();
    assert.equal((await p.calls('chat_new_session')).length, 1);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a starter card fills the composer and focuses it', async () => {
    const p = await openChat();
    const { page } = p;
    await page.getByRole('button', { name: /Write a reply/ }).click();
    const box = page.getByRole('textbox', { name: 'Message' });
    await page.waitForFunction(() => document.activeElement?.tagName === 'TEXTAREA');
    assert.equal(await box.inputValue(), 'Help me write a short, kind reply to: ');
    assert.equal(await page.getByRole('button', { name: /Build something/ }).count(), 0);
    await p.close();
  });
});

describe('notices', () => {
  test('sending while the model wakes up only gives a toast', async () => {
    const p = await openChat({ answers: { chat_get_status: { status: 'loading', model_name: null, approx_memory: null, history_length: 0 } } });
    const { page } = p;
    const box = page.getByRole('textbox', { name: 'Message' });
    await box.fill('Hello');
    await box.press('Enter');
    await page.getByRole('status').getByText('Zorel is still waking up').waitFor();
    assert.equal((await p.calls('local_ask')).length, 0);
    assert.equal(await page.locator('[data-testid="messages"]').count(), 0);
    await p.close();
  });

  test('the conversation-limit notice shows once per installation', async () => {
    const p = await openChat();
    const { page } = p;
    await p.emit('sessions_trimmed', { removed: 2, limit: 30 });
    await page.getByText('Zorel keeps your last 30 conversations').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('zorel.trimNotice')), 'yes');
    await page.getByText('Zorel keeps your last 30 conversations').waitFor({ state: 'detached', timeout: 5000 });
    await p.emit('sessions_trimmed', { removed: 1, limit: 30 });
    await page.waitForTimeout(200);
    assert.equal(await page.getByText('Zorel keeps your last 30 conversations').count(), 0);
    await p.close();
  });

  test('a stored conversation is shown at start, with its job', async () => {
    const messages = [
      { role: 'system', content: 'hidden' },
      { role: 'user', content: 'Earlier question' },
      { role: 'assistant', content: 'Earlier *answer*', brain: 'cloud', duration: '1m 3.0s' },
      { role: 'user', content: 'Make a file', job: { job_id: 'j', task: 'Make a file', text: 'Made it.', steps: ['Write'], failed_steps: [], ok: true, secs: 9 } },
    ];
    const p = await openChat({ answers: { chat_active_session: { session: 's9', messages } } });
    const { page } = p;
    await page.getByText('Earlier question').waitFor();
    await page.getByText('Done in 9s').waitFor();
    await page.getByRole('img', { name: 'Answered by Zorel Cloud' }).first().waitFor();
    await page.getByText('· 1m 3.0s').waitFor();
    assert.equal(await page.getByText('hidden').count(), 0);
    await p.close();
  });
});
