import { beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';

// A storage that can be switched to refuse every access.
const store = new Map();
let refuse = false;
globalThis.window = {
  localStorage: {
    getItem: (k) => {
      if (refuse) throw new Error('SecurityError');
      return store.has(k) ? store.get(k) : null;
    },
    setItem: (k, v) => {
      if (refuse) throw new Error('QuotaExceededError');
      store.set(k, String(v));
    },
  },
};
const storage = await import('../../src/services/storage.js');
const { avatarKind } = await import('../../src/mascot/avatarKind.js');
const { gazeToward, flyInFrames } = await import('../../src/mascot/motion.js');

describe('preferences', () => {
  beforeEach(() => {
    store.clear();
    refuse = false;
    storage.setStorageScope(null);
  });

  test('only the exact texts count', () => {
    const cases = [
      ['zorel.side', 'LEFT', storage.storedSide, 'right'],
      ['zorel.side', 'top', storage.storedSide, 'right'],
      ['zorel.side', 'left', storage.storedSide, 'left'],
      ['zorel.brain', 'Cloud', storage.storedBrain, 'device'],
      ['zorel.brain', 'cloud', storage.storedBrain, 'cloud'],
      ['zorel.haptics', 'false', storage.hapticsEnabled, true],
      ['zorel.haptics', '0', storage.hapticsEnabled, true],
      ['zorel.haptics', 'off', storage.hapticsEnabled, false],
      ['zorel.onboarded', 'true', storage.isOnboarded, false],
      ['zorel.onboarded', 'yes', storage.isOnboarded, true],
      ['zorel.sidebar', 'CLOSED', storage.sidebarStoredOpen, true],
      ['zorel.sidebar', 'closed', storage.sidebarStoredOpen, false],
    ];
    for (const [key, value, read, expected] of cases) {
      store.clear();
      store.set(key, value);
      assert.equal(read(), expected, `${key}=${value}`);
    }
  });

  test('the ask-before choice belongs to the account', () => {
    storage.setStorageScope('0123456789abcdef');
    assert.equal(storage.askBeforeHandOff(), true);
    storage.setAskBeforeHandOff(false);
    assert.equal(store.get('zorel.askBeforeZorelZorel:0123456789abcdef'), 'off');
    storage.setStorageScope(null);
    assert.equal(storage.askBeforeHandOff(), true);
    storage.setStorageScope('fedcba9876543210');
    assert.equal(storage.askBeforeHandOff(), true);
    storage.setStorageScope('');
    storage.setAskBeforeHandOff(false);
    assert.equal(store.get('zorel.askBeforeZorelZorel'), 'off');
  });

  test('a refusing storage gives defaults and drops writes without throwing', () => {
    refuse = true;
    storage.markOnboarded();
    storage.storeSide('left');
    assert.equal(storage.isOnboarded(), false);
    assert.equal(storage.storedSide(), 'right');
    assert.equal(storage.askBeforeHandOff(), true);
    assert.equal(storage.trimNoticeShown(), false);
  });
});

test('the avatar kind ignores letter case', () => {
  assert.equal(avatarKind('Ana@Example.org'), avatarKind('ana@example.org'));
  const kinds = new Set(['a@x.org', 'b@x.org', 'c@x.org', 'd@x.org', 'e@x.org', 'f@x.org'].map(avatarKind));
  for (const k of kinds) assert.ok(['zorel', 'cat', 'bear'].includes(k));
  assert.ok(kinds.size > 1);
});

describe('mascot motion', () => {
  test('gaze points at the target and reaches full length at 140 px', () => {
    assert.deepEqual(gazeToward(null, { x: 1, y: 1 }), { x: 0, y: 0 });
    assert.deepEqual(gazeToward({ x: 0, y: 0 }, { x: 0, y: 0 }), { x: 0, y: 0 });
    assert.deepEqual(gazeToward({ x: 0, y: 0 }, { x: 70, y: 0 }), { x: 0.5, y: 0 });
    const far = gazeToward({ x: 0, y: 0 }, { x: -300, y: 400 });
    assert.ok(Math.abs(far.x + 0.6) < 1e-9 && Math.abs(far.y - 0.8) < 1e-9);
  });

  test('the flight starts at the old place and lands with a squash', () => {
    const old = { left: 400, width: 96, bottom: 500 };
    const now = { left: 800, width: 54, height: 54, bottom: 80 };
    const { frames, origin } = flyInFrames(old, now);
    assert.equal(frames.length, 24);
    assert.deepEqual(origin, { x: 827, y: 80 });
    assert.equal(frames[0].offset, 0);
    assert.match(frames[0].transform, /^translate\(-379\.0px, 377\.8px\) rotate\(0\.0deg\) translate\(0px, 42\.2px\) scale\(1\.778\)$/);
    assert.equal(frames[20].offset, 0.8);
    assert.match(frames[20].transform, /^translate\(0\.0px, -23\.8px\) rotate\(360\.0deg\)/);
    assert.deepEqual(frames.slice(21).map((f) => [f.offset, f.transform]), [
      [0.9, 'scale(1.1, 0.88)'],
      [0.96, 'scale(0.96, 1.05)'],
      [1, 'none'],
    ]);
  });
});

describe('cue timing', () => {
  test('a cue is still on time up to 250 ms after its deadline, and only while visible', async () => {
    globalThis.document = { visibilityState: 'visible' };
    const { stillOnTime } = await import('../../src/services/haptics.js');
    const now = performance.now();
    assert.equal(stillOnTime(now + 1000), true);
    assert.equal(stillOnTime(now - 100), true);
    assert.equal(stillOnTime(now - 1000), false);
    globalThis.document.visibilityState = 'hidden';
    assert.equal(stillOnTime(now + 1000), false);
  });
});
