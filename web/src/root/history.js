/** Stored messages of a conversation as chat items (system messages dropped). */
export function mapHistory(messages) {
  const items = [];
  (messages ?? [])
    .filter((m) => m.role !== 'system')
    .forEach((m, i) => {
      const id = `h${i}`;
      if (m.role !== 'user') {
        items.push({ id, role: 'local', text: m.content, duration: m.duration ?? null, brain: m.brain ?? 'device' });
        return;
      }
      if (!m.job) {
        items.push({ id, role: 'user', text: m.content });
        return;
      }
      const job = m.job;
      items.push({ id, role: 'user', text: m.content, toCloud: true });
      const item = {
        id: `${id}-job`,
        role: 'cloud',
        jobId: job.job_id,
        task: job.task,
        text: job.text,
        steps: job.steps ?? [],
        started: true,
        finished: true,
        ok: job.ok,
        secs: job.secs,
        error: job.error,
      };
      if (job.failed_steps && job.failed_steps.length > 0) item.failedSteps = job.failed_steps;
      items.push(item);
    });
  return items;
}
