// The settings sheet's wording that depends on state; no browser objects, so
// node can test it.
import { formatBytes } from '../bridge/format.js';
import { siteHost } from '../services/site.js';

const downloading = (progress) => Boolean(progress) && progress.total > 0 && progress.downloaded < progress.total;

/** The device row's status line. */
export function deviceStatusLine(status, progress) {
  if (status === 'ready' || status === 'generating') return 'Ready';
  if (status === 'loading') {
    if (downloading(progress)) return `Downloading ${formatBytes(progress.downloaded)} of ${formatBytes(progress.total)}`;
    return 'Waking up…';
  }
  return 'Not yet · about 1 GB download';
}

/** Width of the load bar in percent; never below 3. */
export function loadBarPercent(progress) {
  if (!progress || !(progress.total > 0)) return 3;
  return Math.max(3, 100 * Math.min(1, progress.downloaded / progress.total));
}

/** "First word 1.2 s · 14.5 words/s · last 8", or null without averages. */
export function speedLine(averages) {
  if (!averages) return null;
  return `First word ${(averages.firstWordMs / 1000).toFixed(1)} s · ${averages.wordsPerSec} words/s · last ${averages.answers}`;
}

/** The cloud row's status line. */
export function cloudStatusLine(cloudBrain, signedIn) {
  if (cloudBrain) return 'Connected · Zorel Brain';
  return signedIn ? 'Not set up yet' : 'Sign in to use it';
}

export function brainFooter(canChoose, device, cloudMemory) {
  return (
    (canChoose ? 'Tap a brain to choose which one answers. ' : '') +
    `On-device answers never leave your ${device}. Cloud brain answers run on Talvane under your Personal org` +
    (cloudMemory ? ', and they include what Zorel knows about you.' : '.')
  );
}

export function memoryFooter(cloudBrain) {
  return cloudBrain
    ? 'Off, what Zorel knows stays on this device. On, the cloud brain gets a short summary of it with each question.'
    : 'What Zorel knows stays on this device.';
}

/** The update section's footer; state is "idle", "installing" or "failed". */
export function updateFooter(selfUpdate, state) {
  if (state === 'failed') return `The update didn't install. Try again, or download it from ${siteHost}.`;
  if (selfUpdate) return "Zorel restarts when it's done. Your conversations and notes stay as they are.";
  return `This install can't update itself. Download the new version from ${siteHost}.`;
}

export function aboutText(mirror) {
  return (
    'Zorel answers with a brain: a small open model on this device, or the cloud brain on Talvane.' +
    (mirror
      ? " Bigger jobs can go to your Zorel Zorel, a computer in the cloud that's only yours. Zorel checks your messages in the cloud to decide when, and asks you first."
      : '')
  );
}
