import { useEffect, useState } from 'react';
import { prefersReducedMotion } from '../services/platform.js';

/** Random blinks every 2.6 to 6.2 s, sometimes twice; none with reduced motion. */
export function useBlink() {
  const [closed, setClosed] = useState(false);
  useEffect(() => {
    if (prefersReducedMotion()) return undefined;
    const timers = new Set();
    const later = (ms, fn) => {
      const t = setTimeout(() => {
        timers.delete(t);
        fn();
      }, ms);
      timers.add(t);
    };
    const cycle = () => {
      later(2600 + Math.random() * 3600, () => {
        setClosed(true);
        later(130, () => setClosed(false));
        let end = 130;
        if (Math.random() < 0.25) {
          later(260, () => setClosed(true));
          later(390, () => setClosed(false));
          end = 390;
        }
        later(end, cycle);
      });
    };
    cycle();
    return () => {
      for (const t of timers) clearTimeout(t);
    };
  }, []);
  return closed;
}
