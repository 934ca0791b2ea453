import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { errorText, formatBytes } from '../../src/bridge/format.js';

describe('errorText', () => {
  test('a text is shown as it is, an exception by its message', () => {
    assert.equal(errorText('That conversation is gone.'), 'That conversation is gone.');
    assert.equal(errorText(new TypeError('x is undefined')), 'x is undefined');
  });
  test('anything else is a generic sentence', () => {
    for (const value of [undefined, null, 42, { message: 'no' }]) assert.equal(errorText(value), 'Something went wrong.');
  });
});

test('formatBytes uses decimal units, two decimals from one gigabyte', () => {
  const cases = [
    [999_999_999, '1000 MB'],
    [1_000_000_000, '1.00 GB'],
    [1_500_000_000, '1.50 GB'],
    [941_000_000, '941 MB'],
    [0, '0 MB'],
    [499_999, '0 MB'],
  ];
  for (const [bytes, text] of cases) assert.equal(formatBytes(bytes), text, `${bytes}`);
});
