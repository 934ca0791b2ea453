import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Mascot } from './Mascot.jsx';
import { mascotHandoff } from './handoff.js';
import { flyInFrames, gazeToward } from './motion.js';
import { useBlink } from './useBlink.js';
import { AttentionStore, useAttention } from '../services/attention.js';
import { haptics, stillOnTime } from '../services/haptics.js';
import { prefersReducedMotion } from '../services/platform.js';

const SLEEP_AFTER_MS = 45000;
const CHEER_MS = 1100;
const FLY_MS = 760;

function randomIdleGaze() {
  if (Math.random() < 0.3) return { x: Math.random() * 0.3 - 0.15, y: Math.random() * 0.25 };
  return { x: Math.random() * 2 - 1, y: Math.random() * 1.6 - 0.7 };
}

/** The mascot at the top of the chat: watches the caret and pointer, thinks, sleeps, hops. */
export function ChatMascot({ thinking = false, side = 'right' }) {
  const box = useRef(null);
  const centre = useRef(null);
  const [, setMeasured] = useState(0);
  const attention = useAttention();
  const blink = useBlink();
  const [cheers, setCheers] = useState(0);
  const [cheering, setCheering] = useState(false);
  const [flying, setFlying] = useState(false);
  const [target, setTarget] = useState(null);
  const [pointerAt, setPointerAt] = useState(0);
  const [wander, setWander] = useState({ x: -0.2, y: 0.3 });
  const [sleepAt, setSleepAt] = useState(0);
  const shownAt = useRef(Date.now());
  const live = useRef({});
  live.current = { thinking, activeAt: attention.activeAt, pointerAt };

  // Centre: measured on every observed size change, window resize and side change.
  const measure = useCallback(() => {
    const el = box.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    centre.current = { x: r.left + r.width / 2, y: r.top + r.height * 0.55 };
    setMeasured((n) => n + 1);
  }, []);
  useEffect(() => {
    const el = box.current;
    const observer = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(measure) : null;
    observer?.observe(el);
    window.addEventListener('resize', measure);
    measure();
    return () => {
      observer?.disconnect();
      window.removeEventListener('resize', measure);
    };
  }, [measure, side]);

  // Pointer and touches: applied at most once per frame.
  useEffect(() => {
    let frame = 0;
    let next;
    let clearTimer;
    const schedule = (point, clearAfter) => {
      next = point;
      clearTimeout(clearTimer);
      if (clearAfter !== null) clearTimer = setTimeout(() => setTarget(null), clearAfter);
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        setTarget(next);
        setPointerAt(Date.now());
      });
    };
    const onMove = (e) => {
      if (e.pointerType === 'mouse') schedule({ x: e.clientX, y: e.clientY }, 2500);
    };
    const onTouch = (e) => {
      const touches = [...e.touches];
      if (touches.length === 0) {
        clearTimeout(clearTimer);
        clearTimer = setTimeout(() => setTarget(null), 1200);
        return;
      }
      const x = touches.reduce((s, t) => s + t.clientX, 0) / touches.length;
      const y = touches.reduce((s, t) => s + t.clientY, 0) / touches.length;
      schedule({ x, y }, null);
    };
    const opts = { passive: true };
    window.addEventListener('pointermove', onMove, opts);
    window.addEventListener('touchstart', onTouch, opts);
    window.addEventListener('touchmove', onTouch, opts);
    window.addEventListener('touchend', onTouch, opts);
    window.addEventListener('touchcancel', onTouch, opts);
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(clearTimer);
      window.removeEventListener('pointermove', onMove, opts);
      window.removeEventListener('touchstart', onTouch, opts);
      window.removeEventListener('touchmove', onTouch, opts);
      window.removeEventListener('touchend', onTouch, opts);
      window.removeEventListener('touchcancel', onTouch, opts);
    };
  }, []);

  // Wander and sleep.
  useEffect(() => {
    if (prefersReducedMotion()) return undefined;
    let timer;
    const arm = () => {
      timer = setTimeout(() => {
        const now = Date.now();
        const { thinking: busy, activeAt, pointerAt: pointed } = live.current;
        const last = Math.max(shownAt.current, activeAt, pointed);
        if (!busy && now - last > SLEEP_AFTER_MS) setSleepAt(now);
        setWander(randomIdleGaze());
        arm();
      }, 1400 + Math.random() * 2400);
    };
    arm();
    return () => clearTimeout(timer);
  }, []);

  // Cheers: happy for a moment, and one hop per cheer.
  useEffect(() => {
    let timer;
    const off = AttentionStore.onCheer(() => {
      setCheers((n) => n + 1);
      setCheering(true);
      clearTimeout(timer);
      timer = setTimeout(() => setCheering(false), CHEER_MS);
    });
    return () => {
      off();
      clearTimeout(timer);
    };
  }, []);

  // Fly-in from the start-up screen's mascot, once.
  useLayoutEffect(() => {
    const old = mascotHandoff.take();
    const el = box.current;
    const drawing = el?.querySelector('[data-testid="mascot"]');
    if (!old || !drawing || prefersReducedMotion() || typeof el.animate !== 'function') return undefined;
    const now = drawing.getBoundingClientRect();
    if (!old.width || !now.width) return undefined;
    const boxRect = el.getBoundingClientRect();
    const { frames, origin } = flyInFrames(old, now);
    el.style.transformOrigin = `${origin.x - boxRect.left}px ${origin.y - boxRect.top}px`;
    setFlying(true);
    const deadline = performance.now() + FLY_MS;
    const animation = el.animate(frames, { duration: FLY_MS, easing: 'linear', fill: 'backwards' });
    let cancelled = false;
    animation.finished.then(
      () => {
        if (cancelled) return;
        if (stillOnTime(deadline)) haptics.pick();
        setFlying(false);
        AttentionStore.cheer();
      },
      () => {},
    );
    return () => {
      cancelled = true;
      animation.cancel();
    };
  }, []);

  const lastActivity = Math.max(attention.activeAt, pointerAt);
  const asleep = !thinking && sleepAt > lastActivity;
  let mood = 'idle';
  let gaze = wander;
  if (flying) {
    mood = 'happy';
    gaze = { x: 0.6, y: -0.5 };
  } else if (cheering) {
    mood = 'happy';
    gaze = { x: 0, y: 0 };
  } else if (thinking) {
    mood = 'thinking';
    gaze = { x: 0.55, y: -0.75 };
  } else if (attention.caret) {
    mood = attention.command ? 'curious' : 'reading';
    gaze = gazeToward(centre.current, attention.caret);
  } else if (asleep) {
    mood = 'asleep';
    gaze = { x: 0, y: 0.4 };
  } else if (target) {
    gaze = gazeToward(centre.current, target);
  }

  const onClick = () => {
    haptics.delight();
    AttentionStore.cheer();
  };

  const place =
    side === 'left' ? { left: 'calc(var(--rail, 0px) + 0.75rem)' } : { right: '12px' };
  return (
    <div
      ref={box}
      role="img"
      aria-label="Zorel"
      className="zorel-bot pin-top fixed z-20 cursor-pointer select-none"
      style={place}
      onClick={onClick}
    >
      <Mascot key={cheers} size={54} mood={mood} gaze={gaze} blink={blink} className={cheers > 0 ? 'bot-hop' : undefined} />
    </div>
  );
}
