import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { relativeDay, sheetDateLine } from '../../src/conversations/relativeDay.js';
import { groupByKind, noticeText, sourceLine, undoMemoryChanges } from '../../src/memory/memory.js';
import { redactionSummary } from '../../src/sheets/redactions.js';
import { cut, reportBody, reportLink } from '../../src/sheets/report.js';
import {
  brainFooter,
  cloudStatusLine,
  deviceStatusLine,
  loadBarPercent,
  speedLine,
  updateFooter,
} from '../../src/sheets/settingsText.js';

describe('redaction summary', () => {
  const cases = [
    [[], ''],
    [[{ kind: 'email', count: 1 }, { kind: 'phone', count: 2 }], '1 email address, 2 phone numbers'],
    [[{ kind: 'secret', count: 1 }], '1 password or key'],
    [[{ kind: 'secret', count: 3 }, { kind: 'card', count: 2 }, { kind: 'iban', count: 1 }], '3 passwords or keys, 2 card numbers, 1 bank account'],
    [[{ kind: 'iban', count: 4 }, { kind: 'card', count: 1 }], '4 bank accounts, 1 card number'],
  ];
  for (const [redactions, text] of cases) test(text || '(none)', () => assert.equal(redactionSummary(redactions), text));
});

describe('relative days', () => {
  const at = (...parts) => new Date(...parts).getTime();
  const cases = [
    ['a minute before midnight, a minute after it', at(2026, 2, 9, 23, 59), at(2026, 2, 10, 0, 1), 'Yesterday'],
    ['earlier the same day', at(2026, 2, 10, 0, 0), at(2026, 2, 10, 23, 59), 'Today'],
    ['a time in the future', at(2026, 2, 11, 9, 0), at(2026, 2, 10, 9, 0), 'Today'],
    ['across a month end', at(2026, 1, 27, 12, 0), at(2026, 2, 1, 8, 0), '27 Feb'],
    ['the day before yesterday', at(2026, 2, 8, 23, 59), at(2026, 2, 10, 0, 1), '8 Mar'],
  ];
  for (const [name, then, now, text] of cases) test(name, () => assert.equal(relativeDay(then, now, 'en-GB'), text));

  test('the sheet counts questions, rounding up', () => {
    const now = at(2026, 2, 10, 12, 0);
    assert.equal(sheetDateLine({ updated_at: now, message_count: 3 }, now), 'Today · 2 questions');
    assert.equal(sheetDateLine({ updated_at: now, message_count: 2 }, now), 'Today · 1 question');
    assert.equal(sheetDateLine({ updated_at: now - 86_400_000, message_count: 0 }, now), 'Yesterday · 0 questions');
  });
});

describe('answer report mail', () => {
  const base = { reason: 'False or misleading', note: '', question: 'Is it safe?', includeQuestion: false, answer: ' Yes. ' };

  test('without the question or a note the body holds the reason and the answer', () => {
    assert.equal(reportBody(base), "Reason: False or misleading\n\nZorel's answer:\nYes.");
  });
  test('a note of spaces adds nothing; an included question adds its block', () => {
    assert.equal(reportBody({ ...base, note: '   ' }), reportBody(base));
    assert.equal(
      reportBody({ ...base, note: ' wrong ', includeQuestion: true }),
      "Reason: False or misleading\n\nwrong\n\nMy question:\nIs it safe?\n\nZorel's answer:\nYes.",
    );
    assert.doesNotMatch(reportBody({ ...base, question: undefined, includeQuestion: true }), /My question:/);
  });
  test('long texts are cut to 1,500 characters with an ellipsis', () => {
    const long = 'a'.repeat(1501);
    assert.equal(cut(long), `${'a'.repeat(1500)}…`);
    assert.equal(cut('a'.repeat(1500)), 'a'.repeat(1500));
    // Characters, not UTF-16 units: an emoji is never split in half.
    assert.equal(cut('😀'.repeat(1501)), `${'😀'.repeat(1500)}…`);
  });
  test('the link encodes subject and body as URI components', () => {
    const link = reportLink('help@example.org', { ...base, note: 'a&b=c' });
    const [head, query] = link.split('?');
    assert.equal(head, 'mailto:help@example.org');
    const [subject, body] = query.split('&');
    assert.equal(subject, `subject=${encodeURIComponent('Report an Zorel answer: False or misleading')}`);
    assert.equal(decodeURIComponent(body.slice('body='.length)), reportBody({ ...base, note: 'a&b=c' }));
  });
});

describe('settings wording', () => {
  test('the device status line', () => {
    const cases = [
      ['ready', null, 'Ready'],
      ['generating', null, 'Ready'],
      ['loading', { downloaded: 500_000_000, total: 941_000_000 }, 'Downloading 500 MB of 941 MB'],
      ['loading', { downloaded: 941_000_000, total: 941_000_000 }, 'Waking up…'],
      ['loading', { downloaded: 0, total: 0 }, 'Waking up…'],
      ['loading', null, 'Waking up…'],
      ['unloaded', null, 'Not yet · about 1 GB download'],
      ['error', null, 'Not yet · about 1 GB download'],
    ];
    for (const [status, progress, text] of cases) assert.equal(deviceStatusLine(status, progress), text, status);
  });
  test('the load bar never shows less than 3 % nor more than 100 %', () => {
    assert.equal(loadBarPercent(null), 3);
    assert.equal(loadBarPercent({ downloaded: 10, total: 0 }), 3);
    assert.equal(loadBarPercent({ downloaded: 1, total: 1000 }), 3);
    assert.equal(loadBarPercent({ downloaded: 500, total: 1000 }), 50);
    assert.equal(loadBarPercent({ downloaded: 2000, total: 1000 }), 100);
  });
  test('speed line, cloud line and footers', () => {
    assert.equal(speedLine(null), null);
    assert.equal(speedLine({ answers: 8, firstWordMs: 1234, wordsPerSec: 14.5, durationMs: 9000 }), 'First word 1.2 s · 14.5 words/s · last 8');
    assert.equal(cloudStatusLine(true, true), 'Connected · Zorel Brain');
    assert.equal(cloudStatusLine(false, true), 'Not set up yet');
    assert.equal(cloudStatusLine(false, false), 'Sign in to use it');
    assert.equal(
      brainFooter(false, 'computer', false),
      'On-device answers never leave your computer. Cloud brain answers run on Talvane under your Personal org.',
    );
    assert.match(brainFooter(true, 'phone', true), /^Tap a brain to choose which one answers\. .*, and they include what Zorel knows about you\.$/);
    assert.equal(updateFooter(true, 'failed'), "The update didn't install. Try again, or download it from talvane.com.");
    assert.equal(updateFooter(false, 'idle'), "This install can't update itself. Download the new version from talvane.com.");
  });
});

describe('memory', () => {
  const entry = (name, type, source) => ({ name, description: name, type, source, body: name, created: '', updated: '' });

  test('sections follow the kinds in display order, entries the list order', () => {
    const sections = groupByKind([entry('b', 'place'), entry('a', 'about-me'), entry('c', 'place')]);
    assert.deepEqual(
      sections.map((s) => [s.heading, s.entries.map((e) => e.name)]),
      [
        ['About you', ['a']],
        ['Places', ['b', 'c']],
      ],
    );
    assert.deepEqual(groupByKind([]), []);
    assert.equal(sourceLine('told'), 'You asked Zorel to remember');
    assert.equal(sourceLine('edited'), 'Edited by you');
    assert.equal(sourceLine('chat'), 'Picked up in chat');
  });

  test('notice texts', () => {
    const saved = { name: 'cats', description: 'Likes cats', action: 'saved', previous: null };
    const forgot = { name: 'dogs', description: 'Has a dog', action: 'forgot', previous: entry('dogs', 'about-me', 'chat') };
    assert.equal(noticeText({ kind: 'changed', changes: [saved, forgot] }), 'Zorel will remember: Likes cats; Has a dog');
    assert.equal(noticeText({ kind: 'changed', changes: [forgot], full: 50 }), 'Zorel forgot: Has a dog · memory is full (50)');
    assert.equal(noticeText({ kind: 'full', limit: 50 }), "Zorel's memory is full (50 things)");
  });

  test('undo runs last change first and stops at the first failure', async () => {
    const sent = [];
    const api = {
      saveMemory: async (draft) => sent.push(['save', draft]),
      forgetMemory: async (name) => {
        sent.push(['forget', name]);
        if (name === 'fails') throw 'The note could not be removed.';
      },
    };
    const previous = entry('dogs', 'person', 'told');
    await undoMemoryChanges(
      [
        { name: 'cats', description: 'Likes cats', action: 'saved', previous: null },
        { name: 'dogs', description: 'Has a dog', action: 'forgot', previous },
      ],
      api,
    );
    assert.deepEqual(sent, [
      ['save', { name: 'dogs', description: 'dogs', type: 'person', body: 'dogs' }],
      ['forget', 'cats'],
    ]);
    sent.length = 0;
    await assert.rejects(
      undoMemoryChanges(
        [
          { name: 'first', action: 'saved', previous: null },
          { name: 'fails', action: 'saved', previous: null },
        ],
        api,
      ),
      (e) => e === 'The note could not be removed.',
    );
    assert.deepEqual(sent, [['forget', 'fails']]);
  });
});
