import { formatBytes } from '../bridge/format.js';

/** Fraction done and whether the download is complete. */
export function downloadState(progress) {
  const known = progress && progress.total > 0;
  return {
    fraction: known ? Math.min(1, progress.downloaded / progress.total) : 0,
    complete: Boolean(known && progress.downloaded >= progress.total),
  };
}

/** The first-run screen's status line. */
export function firstRunStatus(loading, progress) {
  if (!loading) return 'One-time download, about 1 GB. Wi-Fi is best.';
  if (progress?.reconnecting) return 'The connection dropped. Picking up where it left off…';
  if (downloadState(progress).complete || (progress && progress.total === 0)) return 'Waking up…';
  if (progress) return `${formatBytes(progress.downloaded)} of ${formatBytes(progress.total)}`;
  return 'Starting the download…';
}
