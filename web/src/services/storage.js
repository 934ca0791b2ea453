// The page's own preferences in local storage. Every reader compares with one
// exact text; anything else, or a storage that refuses, means the default.

export function readKey(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeKey(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Storage disabled or full: the choice lasts until the page reloads.
  }
}

const ASK_BEFORE = 'zorel.askBeforeZorelZorel';
let scope = null;

/** Scopes the ask-before key to an account key (null or empty: unscoped). */
export function setStorageScope(key) {
  scope = key || null;
}

function askBeforeKey() {
  return scope ? `${ASK_BEFORE}:${scope}` : ASK_BEFORE;
}

export const askBeforeHandOff = () => readKey(askBeforeKey()) !== 'off';
export const setAskBeforeHandOff = (on) => writeKey(askBeforeKey(), on ? 'on' : 'off');

export const storedSide = () => (readKey('zorel.side') === 'left' ? 'left' : 'right');
export const storeSide = (side) => writeKey('zorel.side', side);

export const storedBrain = () => (readKey('zorel.brain') === 'cloud' ? 'cloud' : 'device');
export const storeBrain = (brain) => writeKey('zorel.brain', brain);

export const hapticsEnabled = () => readKey('zorel.haptics') !== 'off';
export const setHapticsEnabled = (on) => writeKey('zorel.haptics', on ? 'on' : 'off');

export const isOnboarded = () => readKey('zorel.onboarded') === 'yes';
export const markOnboarded = () => writeKey('zorel.onboarded', 'yes');

export const sidebarStoredOpen = () => readKey('zorel.sidebar') !== 'closed';
export const storeSidebarOpen = (open) => writeKey('zorel.sidebar', open ? 'open' : 'closed');

/** The conversation-limit notice shows once per installation. */
export const trimNoticeShown = () => Boolean(readKey('zorel.trimNotice'));
export const markTrimNoticeShown = () => writeKey('zorel.trimNotice', 'yes');
