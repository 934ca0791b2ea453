// What happens to a message: which brain answers it, or whether it becomes a
// job for the user's cloud computer; and how answer and job events become
// chat items. Works on the root's live references, never on values captured
// when a callback was made, because results and events arrive in any order.
import { bridge, dispatchJob, errorText } from '../bridge/bridge.js';
import { haptics } from '../services/haptics.js';
import { askBeforeHandOff } from '../services/storage.js';

// Names no item: the rest of an answer that a job took over is dropped.
const DROPPED = 'dropped';

const otherSession = (session, active) => Boolean(session) && Boolean(active) && session !== active;

export function createTurnFlow(ctx) {
  const { items, handoff, live, refs } = ctx;

  const jobRunning = () => items.get().some((i) => i.role === 'cloud' && !i.finished);
  const computerFree = () => !jobRunning() && live.current.usable;
  const append = (item) => items.set((list) => [...list, item]);
  const note = (text) => append({ id: ctx.nextId(), role: 'local', text, note: true });

  function clearAsking() {
    ctx.setDeviceAsking(false);
    ctx.setCloudAsking(false);
  }

  function askActive(text, delegationAllowed) {
    const brain = live.current.activeBrain;
    refs.turnBrain.current = brain;
    // A new answer starts a new stream.
    refs.streaming.current = null;
    let asked;
    if (brain === 'cloud') {
      ctx.setCloudAsking(true);
      asked = bridge.cloudAsk(text, Boolean(delegationAllowed && live.current.usable && computerFree()));
    } else {
      ctx.setDeviceAsking(true);
      asked = bridge.ask(text);
    }
    asked.catch((e) => {
      clearAsking();
      refs.streaming.current = null;
      if (refs.turn.current) refs.turn.current.done = true;
      append({ id: ctx.nextId(), role: 'local', text: '', error: errorText(e) });
    });
  }

  async function send(text) {
    const l = live.current;
    if (!l.deviceReady && !refs.cloudLinked.current && l.modelStatus === 'loading') {
      ctx.toast('Zorel is still waking up');
      return;
    }
    if (!l.deviceReady && !refs.cloudLinked.current) {
      ctx.toast('Give Zorel a brain first');
      ctx.openSettings();
      return;
    }
    const id = ctx.nextId();
    const earlier = items
      .get()
      .filter((i) => i.role === 'user')
      .map((i) => i.text);
    append({ id, role: 'user', text });
    refs.turn.current = { userId: id, original: text, done: false, hidden: false };

    let task;
    if (l.usable) {
      const recent = earlier.slice(-4);
      const messageId = l.activeBrain === 'device' && computerFree() ? id : undefined;
      try {
        const route = await bridge.route(text, recent, messageId);
        if (route?.kind === 'delegate') task = route.task;
      } catch {
        // No route: the active brain answers.
      }
    }
    if (task === undefined) {
      askActive(text, true);
      return;
    }
    if (jobRunning()) {
      note('Zorel Zorel is still on the last job.');
      return;
    }
    if (!live.current.usable) {
      note("Your Zorel Zorel isn't set up yet, so I'll answer here.");
      askActive(text, true);
      return;
    }
    refs.turn.current.done = true;
    haptics.tap();
    handOff({ task, original: text, userId: id });
  }

  function propose(task, turn, answered) {
    const list = items.get();
    const at = list.findIndex((i) => i.id === turn.userId);
    if (at < 0) return;
    if (!answered) turn.done = true;
    const userAfter = list.slice(at + 1).some((i) => i.role === 'user');
    if (handoff.get() || !computerFree() || userAfter) {
      if (!answered) askActive(turn.original, false);
      return;
    }
    haptics.tap();
    if (answered) {
      turn.hidden = true;
      items.set((all) => all.map((i, n) => (n > at && i.role === 'local' && !i.note ? { ...i, hidden: true } : i)));
    }
    handOff({ task, original: turn.original, userId: turn.userId, answered });
  }

  function handOff(h) {
    if (askBeforeHandOff()) {
      handoff.set(h);
      return;
    }
    dispatchJob(h.task, []).then(
      (jobId) => {
        haptics.commit();
        startJob(jobId, h);
      },
      (e) => {
        haptics.error();
        handoff.set({ ...h, notice: errorText(e) });
      },
    );
  }

  function startJob(jobId, h) {
    const session = ctx.active.current ?? '';
    refs.jobs.current.set(jobId, {
      session,
      original: h.original,
      task: h.task,
      text: '',
      steps: [],
      failedSteps: [],
      error: false,
      message: undefined,
      recorded: false,
      reported: false,
    });
    const turn = refs.turn.current;
    if (turn) {
      turn.hidden = false;
      if (!turn.done) {
        bridge.abandonTurn(session).catch((e) => ctx.toast(errorText(e)));
        clearAsking();
        // The core sends no reply for the abandoned answer; its remaining
        // pieces must not start a new answer item either.
        refs.streaming.current = DROPPED;
      } else if (h.answered && turn.userId === h.userId) {
        bridge.forgetTurn(session, h.original).catch((e) => ctx.toast(errorText(e)));
      }
    }
    items.set((list) => [
      ...list
        .filter((i) => !(i.role === 'local' && i.hidden))
        .map((i) => (i.id === h.userId && i.role === 'user' ? { ...i, toCloud: true } : i)),
      { id: ctx.nextId(), role: 'cloud', jobId, task: h.task, text: '', steps: [], started: true, finished: false },
    ]);
  }

  /** The hand-off sheet sent the job. */
  function handOffSent(jobId, task) {
    const h = handoff.get();
    handoff.set(null);
    if (h) startJob(jobId, { ...h, task });
  }

  /** The hand-off sheet was closed without sending. */
  function handOffClosed() {
    const h = handoff.get();
    handoff.set(null);
    if (!h) return;
    if (h.answered) {
      if (refs.turn.current) refs.turn.current.hidden = false;
      items.set((list) => list.map((i) => (i.hidden ? { ...i, hidden: false } : i)));
    } else if (h.userId) {
      askActive(h.original, false);
    }
  }

  function onTextDelta({ session, delta }) {
    if (otherSession(session, ctx.active.current)) return;
    const marker = refs.streaming.current;
    if (marker) {
      items.set((list) => list.map((i) => (i.id === marker && i.role === 'local' ? { ...i, text: (i.text ?? '') + delta } : i)));
      return;
    }
    const id = ctx.nextId();
    refs.streaming.current = id;
    append({
      id,
      role: 'local',
      text: delta,
      streaming: true,
      brain: refs.turnBrain.current,
      hidden: Boolean(refs.turn.current?.hidden),
    });
  }

  function onChatReply({ session, reply, error, duration }) {
    if (otherSession(session, ctx.active.current)) return;
    clearAsking();
    ctx.refreshSessions();
    if (refs.turn.current) refs.turn.current.done = true;
    const marker = refs.streaming.current;
    refs.streaming.current = null;
    let brain = refs.turnBrain.current;
    if (refs.pendingReports.current > 0) {
      refs.pendingReports.current -= 1;
      brain = 'cloud';
    }
    const list = items.get();
    if (marker && list.some((i) => i.id === marker)) {
      items.set(
        list.map((i) =>
          i.id === marker
            ? { ...i, text: reply ?? i.text, error: error ?? undefined, duration: duration ?? null, streaming: false, brain }
            : i,
        ),
      );
      return;
    }
    append({
      id: ctx.nextId(),
      role: 'local',
      text: reply ?? '',
      error: error ?? undefined,
      duration: duration ?? null,
      brain,
      hidden: Boolean(refs.turn.current?.hidden),
    });
  }

  function onCloudDelegate({ session, task }) {
    if (otherSession(session, ctx.active.current)) return;
    ctx.setCloudAsking(false);
    const marker = refs.streaming.current;
    refs.streaming.current = null;
    if (marker) items.set((list) => list.filter((i) => i.id !== marker));
    const turn = refs.turn.current;
    if (turn && !turn.done) propose(task, turn, false);
  }

  function onRouteDelegate({ message_id: messageId, task }) {
    const turn = refs.turn.current;
    if (turn && turn.userId === messageId) propose(task, turn, true);
  }

  function recordAndReport(jobId, record, ev) {
    const ok = ev.ok === true && !record.error;
    let recording = Promise.resolve();
    if (!record.recorded) {
      record.recorded = true;
      const job = {
        job_id: jobId,
        task: record.task,
        text: record.text,
        steps: record.steps,
        failed_steps: record.failedSteps,
        ok,
      };
      if (ev.secs !== undefined && ev.secs !== null) job.secs = ev.secs;
      if (record.message !== undefined) job.error = record.message;
      recording = bridge.recordJob(record.session, record.original, job).then(
        () => {},
        (e) => {
          record.recorded = false;
          ctx.toast(errorText(e));
        },
      );
    }
    if (ok && !record.reported && refs.cloudLinked.current && record.text.trim() !== '') {
      record.reported = true;
      refs.pendingReports.current += 1;
      recording.then(() => {
        // The answer to the report streams into a new item, unless one is
        // still streaming; a marker left by a taken-over answer names nothing.
        const marker = refs.streaming.current;
        if (marker && !items.get().some((i) => i.id === marker)) refs.streaming.current = null;
        return bridge.reportBack(record.task, record.text).catch((e) => {
          refs.pendingReports.current = Math.max(0, refs.pendingReports.current - 1);
          ctx.toast(errorText(e));
        });
      });
    }
  }

  function onCloudEvent(ev) {
    const { job_id: jobId, kind } = ev;
    const record = refs.jobs.current.get(jobId);
    if (record) {
      switch (kind) {
        case 'delta':
          record.text += ev.text ?? '';
          break;
        case 'answer':
          record.text = ev.text ?? '';
          break;
        case 'step':
          record.steps = [...record.steps, ev.label];
          break;
        case 'step_failed':
          if (record.steps.length > 0) record.failedSteps = [...record.failedSteps, record.steps.length - 1];
          break;
        case 'failed':
          record.error = true;
          record.message = ev.message;
          break;
        case 'finished':
          recordAndReport(jobId, record, ev);
          break;
        default:
          break;
      }
    }
    if (kind === 'finished' && ev.ok === true) haptics.success();
    if (kind === 'failed') haptics.error();

    items.set((list) =>
      list.map((i) => {
        if (i.role !== 'cloud' || i.jobId !== jobId) return i;
        const steps = i.steps ?? [];
        switch (kind) {
          case 'step':
            return { ...i, steps: [...steps, ev.label] };
          case 'step_failed':
            return steps.length > 0 ? { ...i, failedSteps: [...(i.failedSteps ?? []), steps.length - 1] } : i;
          case 'delta':
            return { ...i, text: (i.text ?? '') + (ev.text ?? '') };
          case 'answer':
            return { ...i, text: ev.text ?? '' };
          case 'failed':
            return { ...i, error: ev.message };
          case 'connection':
            return { ...i, offline: !ev.online };
          case 'finished':
            return { ...i, finished: true, offline: false, ok: ev.ok === true && !i.error, secs: ev.secs };
          default:
            return i;
        }
      }),
    );
  }

  return {
    send,
    handOffSent,
    handOffClosed,
    onTextDelta,
    onChatReply,
    onCloudDelegate,
    onRouteDelegate,
    onCloudEvent,
    note,
  };
}
