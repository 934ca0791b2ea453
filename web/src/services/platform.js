// Layout and wording tests from the user agent, the touch points and the window width.
import { useEffect, useState } from 'react';
import { inShell } from '../bridge/bridge.js';

const ua = typeof navigator !== 'undefined' ? navigator.userAgent : '';
const has = (...words) => words.some((w) => ua.includes(w));

export const macWindowStyle =
  inShell &&
  !has('iPhone', 'iPad', 'iPod') &&
  !(has('Macintosh') && (navigator.maxTouchPoints ?? 0) > 1) &&
  has('Macintosh');

export const desktopLayout =
  inShell &&
  !has('Android') &&
  (macWindowStyle || (!has('iPhone', 'iPad', 'iPod', 'Macintosh') && has('Windows NT', 'X11', 'Linux')));

export const deviceWord = /iPhone|iPad|Android/i.test(ua) ? 'phone' : 'computer';

const WIDE = '(min-width: 720px)';

export function useWideWindow() {
  const [wide, setWide] = useState(() => window.matchMedia(WIDE).matches);
  useEffect(() => {
    const query = window.matchMedia(WIDE);
    const update = () => setWide(query.matches);
    update();
    query.addEventListener('change', update);
    return () => query.removeEventListener('change', update);
  }, []);
  return wide;
}

export const prefersReducedMotion = () => window.matchMedia('(prefers-reduced-motion: reduce)').matches;
