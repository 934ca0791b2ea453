import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { commandMatches, isCommandMode } from '../../src/chat/commands.js';
import { greetingForHour } from '../../src/chat/greeting.js';
import { jobRows, jobStatus } from '../../src/chat/jobSteps.js';

test('greeting follows the local hour', () => {
  const cases = [[0, 'Still up?'], [4, 'Still up?'], [5, 'Good morning.'], [11, 'Good morning.'], [12, 'Good afternoon.'], [17, 'Good afternoon.'], [18, 'Good evening.'], [23, 'Good evening.']];
  for (const [hour, text] of cases) assert.equal(greetingForHour(hour), text, `${hour}`);
});

describe('slash commands', () => {
  test('command mode is a slash and one word at most', () => {
    for (const t of ['/', '/new', '/SET', '/x']) assert.equal(isCommandMode(t), true, t);
    for (const t of ['', 'new', '/new ', '/new chat', ' /new', '/a\nb']) assert.equal(isCommandMode(t), false, JSON.stringify(t));
  });
  test('matches are prefix matches in table order, case-blind', () => {
    assert.deepEqual(commandMatches('/', false).map((c) => c.name), ['new', 'chats', 'memory', 'settings']);
    assert.deepEqual(commandMatches('/SET', false).map((c) => c.name), ['settings']);
    assert.deepEqual(commandMatches('/x', false), []);
  });
  test('the settings detail names the cloud computer only when it is usable', () => {
    assert.equal(commandMatches('/se', false)[0].detail, 'Brain and account');
    assert.equal(commandMatches('/se', true)[0].detail, 'Brain, account and Zorel Zorel');
  });
});

describe('job card', () => {
  const job = (fields) => ({ role: 'cloud', jobId: 'j', task: 't', text: '', steps: [], started: true, finished: false, ...fields });

  test('rows of a running job', () => {
    assert.deepEqual(jobRows(job({})), [
      { label: 'Sent to your Zorel Zorel', state: 'done' },
      { label: 'Thinking', state: 'active' },
    ]);
    assert.deepEqual(jobRows(job({ steps: ['Open', 'Search'], failedSteps: [0] })).slice(1), [
      { label: 'Open', state: 'failed' },
      { label: 'Search', state: 'active' },
    ]);
    assert.deepEqual(jobRows(job({ steps: ['Open'], text: 'Partial' })).slice(1), [
      { label: 'Open', state: 'done' },
      { label: 'Writing the answer', state: 'active' },
    ]);
  });

  test('status line by precedence', () => {
    const cases = [
      [job({}), 5, { live: 'Thinking' }],
      [job({ steps: ['Open'] }), 5, { live: 'Open' }],
      [job({ offline: true }), 5, { text: 'Reconnecting…' }],
      [job({ error: 'Stopped.' }), 5, { text: 'Stopped' }],
      [job({ finished: true, error: 'Stopped.' }), 5, { text: 'Stopped' }],
      [job({ error: 'It broke.' }), 5, { text: "Didn't finish" }],
      [job({ finished: true, steps: ['a', 'b'], failedSteps: [0, 1, 1] }), 5, { text: "Didn't finish" }],
      [job({ finished: true, steps: ['a', 'b'], failedSteps: [1] }), 5, { text: 'Done in 5s' }],
      [job({ finished: true, secs: 12.6 }), 5, { text: 'Done in 13s' }],
    ];
    for (const [item, elapsed, expected] of cases) assert.deepEqual(jobStatus(item, elapsed), expected, JSON.stringify(item));
  });
});
