import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mapHistory } from '../../src/root/history.js';
import { mergeChanged, mergeFull } from '../../src/root/memoryNote.js';
import { downloadState, firstRunStatus } from '../../src/startup/firstRun.js';

describe('history', () => {
  test('system messages are dropped before positions are counted', () => {
    const items = mapHistory([
      { role: 'system', content: 'be nice' },
      { role: 'user', content: 'Hi' },
      { role: 'assistant', content: 'Hello!', brain: 'cloud', duration: '1m 2.0s' },
      { role: 'assistant', content: 'Old' },
    ]);
    assert.deepEqual(items, [
      { id: 'h0', role: 'user', text: 'Hi' },
      { id: 'h1', role: 'local', text: 'Hello!', duration: '1m 2.0s', brain: 'cloud' },
      { id: 'h2', role: 'local', text: 'Old', duration: null, brain: 'device' },
    ]);
  });

  test('a message handed to the cloud computer brings its finished job', () => {
    const job = { job_id: 'j1', task: 'Make a file', text: 'Done', steps: ['a', 'b'], failed_steps: [], ok: true, secs: 14 };
    const [user, card] = mapHistory([{ role: 'user', content: 'Make me a file', job }]);
    assert.deepEqual(user, { id: 'h0', role: 'user', text: 'Make me a file', toCloud: true });
    assert.equal(card.id, 'h0-job');
    assert.equal(card.finished, true);
    assert.equal('failedSteps' in card, false);
    const [, failed] = mapHistory([{ role: 'user', content: 'x', job: { ...job, failed_steps: [1], ok: false, error: 'Stopped.' } }]);
    assert.deepEqual(failed.failedSteps, [1]);
    assert.equal(failed.error, 'Stopped.');
  });
});

test('memory notices merge changes and the full limit', () => {
  const changes = [{ name: 'cats', description: 'Likes cats', action: 'saved', previous: null }];
  assert.deepEqual(mergeChanged(null, changes), { kind: 'changed', changes, full: undefined });
  assert.deepEqual(mergeChanged({ kind: 'full', limit: 50 }, changes), { kind: 'changed', changes, full: 50 });
  assert.deepEqual(mergeFull(mergeChanged(null, changes), 50), { kind: 'changed', changes, full: 50 });
  assert.deepEqual(mergeFull(null, 50), { kind: 'full', limit: 50 });
});

describe('first-run download line', () => {
  const cases = [
    [false, null, 'One-time download, about 1 GB. Wi-Fi is best.'],
    [true, null, 'Starting the download…'],
    [true, { downloaded: 500_000_000, total: 941_000_000, reconnecting: false }, '500 MB of 941 MB'],
    [true, { downloaded: 1_000_000_000, total: 1_500_000_000, reconnecting: false }, '1.00 GB of 1.50 GB'],
    [true, { downloaded: 5, total: 941_000_000, reconnecting: true }, 'The connection dropped. Picking up where it left off…'],
    [true, { downloaded: 941_000_000, total: 941_000_000, reconnecting: false }, 'Waking up…'],
    [true, { downloaded: 0, total: 0, reconnecting: false }, 'Waking up…'],
  ];
  for (const [loading, progress, text] of cases) {
    test(text, () => assert.equal(firstRunStatus(loading, progress), text));
  }
  test('the fraction is capped at one', () => {
    assert.deepEqual(downloadState({ downloaded: 2, total: 1 }), { fraction: 1, complete: true });
    assert.deepEqual(downloadState(null), { fraction: 0, complete: false });
  });
});
