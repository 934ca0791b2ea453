// What a job's card shows, from a "cloud" chat item.

/** The step rows, in order. */
export function jobRows(item) {
  const running = !item.finished;
  const steps = item.steps ?? [];
  const failed = new Set(item.failedSteps ?? []);
  const hasText = Boolean(item.text);
  const rows = [{ label: 'Sent to your Zorel Zorel', state: 'done' }];
  steps.forEach((label, i) => {
    let state = 'done';
    if (failed.has(i)) state = 'failed';
    else if (i === steps.length - 1 && running && !hasText) state = 'active';
    rows.push({ label, state });
  });
  if (running && steps.length === 0) rows.push({ label: 'Thinking', state: 'active' });
  if (hasText && running) rows.push({ label: 'Writing the answer', state: 'active' });
  return rows;
}

/**
 * The status line: {live: label} while the job visibly works, else {text}
 * (possibly empty).
 */
export function jobStatus(item, elapsed) {
  const running = !item.finished;
  const stopped = item.error === 'Stopped.';
  if (running && !item.error && !stopped && !item.offline) {
    const active = jobRows(item).find((r) => r.state === 'active');
    return { live: active ? active.label : 'Working' };
  }
  const steps = item.steps ?? [];
  const failedCount = new Set(item.failedSteps ?? []).size;
  if (stopped) return { text: 'Stopped' };
  if (item.error || (!running && steps.length > 0 && failedCount >= steps.length)) return { text: "Didn't finish" };
  if (running && item.offline) return { text: 'Reconnecting…' };
  if (running) return { text: '' };
  const secs = item.secs ?? elapsed;
  return { text: `Done in ${Math.round(secs)}s` };
}
