import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Mascot } from '../mascot/Mascot.jsx';
import { leaveMascotOf } from '../mascot/handoff.js';
import { useBlink } from '../mascot/useBlink.js';
import { haptics, stillOnTime } from '../services/haptics.js';
import { prefersReducedMotion } from '../services/platform.js';

const MIN_SHOW_MS = 1400;
const FADE_MS = 220;
const GREET_MS = 420;

/** A returning user's moment of greeting while the core starts. */
export function SplashScreen({ ready, onDone }) {
  const screen = useRef(null);
  const [reduced] = useState(prefersReducedMotion);
  const [minReached, setMinReached] = useState(reduced);
  const [interacted, setInteracted] = useState(false);
  const done = useRef(onDone);
  done.current = onDone;
  const blink = useBlink();

  useLayoutEffect(() => {
    const el = screen.current;
    return () => leaveMascotOf(el);
  }, []);

  useEffect(() => {
    if (reduced) return undefined;
    const t = setTimeout(() => setMinReached(true), MIN_SHOW_MS);
    return () => clearTimeout(t);
  }, [reduced]);

  // The greeting cue, and the first key or pointer press that ends the wait.
  useEffect(() => {
    let greet;
    if (!reduced) {
      const deadline = performance.now() + GREET_MS;
      greet = setTimeout(() => {
        greet = undefined;
        if (stillOnTime(deadline)) haptics.delight();
      }, GREET_MS);
    }
    const press = () => {
      clearTimeout(greet);
      if (!reduced) haptics.tap();
      setInteracted(true);
      window.removeEventListener('pointerdown', press);
      window.removeEventListener('keydown', press);
    };
    window.addEventListener('pointerdown', press);
    window.addEventListener('keydown', press);
    return () => {
      clearTimeout(greet);
      window.removeEventListener('pointerdown', press);
      window.removeEventListener('keydown', press);
    };
  }, [reduced]);

  const finishing = interacted || (ready && minReached);
  const waiting = minReached && !finishing;

  useEffect(() => {
    if (!finishing) return undefined;
    if (reduced) {
      done.current();
      return undefined;
    }
    const t = setTimeout(() => done.current(), FADE_MS);
    return () => clearTimeout(t);
  }, [finishing, reduced]);

  return (
    <main
      ref={screen}
      role="status"
      aria-label="Zorel is starting"
      className="safe-top safe-bottom flex h-full flex-col items-center justify-center bg-canvas"
    >
      <div className={reduced ? '' : 'origin-bottom animate-splash-drop'}>
        <Mascot size={112} mood={waiting ? 'thinking' : 'idle'} blink={blink} />
      </div>
      <div
        aria-hidden="true"
        className={`mt-4 flex flex-col items-center ${finishing && !reduced ? 'opacity-0 transition-opacity duration-[220ms]' : ''}`}
      >
        <div className={`font-display text-[34px] ${reduced ? '' : 'animate-rise'}`} style={reduced ? undefined : { animationDelay: '450ms' }}>
          Zorel
        </div>
        <div className="flex h-5 items-center">
          <span className={`text-[14px] text-muted transition-opacity duration-300 ${waiting ? 'opacity-100' : 'opacity-0'}`}>Waking up…</span>
        </div>
      </div>
    </main>
  );
}
