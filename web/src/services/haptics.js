import { call, inShell } from '../bridge/bridge.js';
import { hapticsEnabled } from './storage.js';

function play(command, args) {
  if (!inShell || !hapticsEnabled()) return;
  call(command, args).catch(() => {});
}

const impact = (style) => () => play('plugin:haptics|impact_feedback', { style });
const notify = (type) => () => play('plugin:haptics|notification_feedback', { type });

/** Fire-and-forget cues; silent outside the shell or when switched off. */
export const haptics = {
  tap: impact('light'),
  commit: impact('medium'),
  pick: () => play('plugin:haptics|selection_feedback', {}),
  delight: impact('soft'),
  success: notify('success'),
  warning: notify('warning'),
  error: notify('error'),
};

/**
 * A cue planned for `deadline` (monotonic ms) still makes sense: the page is
 * visible and the timer did not fire more than 250 ms late.
 */
export function stillOnTime(deadline) {
  return document.visibilityState === 'visible' && performance.now() <= deadline + 250;
}
