// Where the chat mascot looks, and its flight in from a start-up screen.

/** The gaze toward a point from the centre, shrinking within 140 px. */
export function gazeToward(centre, point) {
  if (!centre || !point) return { x: 0, y: 0 };
  const dx = point.x - centre.x;
  const dy = point.y - centre.y;
  const length = Math.hypot(dx, dy);
  const k = Math.min(1, length / 140) / (length || 1);
  return { x: dx * k, y: dy * k };
}

const easeInOutCubic = (t) => (t < 0.5 ? 4 * t * t * t : 1 - (2 - 2 * t) ** 3 / 2);

/** Key frames of the flight from the old rectangle onto the new drawing. */
export function flyInFrames(old, now) {
  const bx = now.left + now.width / 2;
  const by = now.bottom;
  const dx = old.left + old.width / 2 - bx;
  const dy = old.bottom - by;
  const r = old.width / now.width;
  const a = dx < 0 ? 360 : -360;
  const frames = [];
  for (let i = 0; i <= 20; i++) {
    const t = easeInOutCubic(i / 20);
    const u = 1 - t;
    const x = u * u * dx + 2 * u * t * 0.15 * dx;
    const y = u * u * dy + 2 * u * t * -40;
    const s = r + (1 - r) * (1 - u * u);
    const l = s * now.height * 0.44;
    frames.push({
      offset: (0.8 * i) / 20,
      transform: `translate(${x.toFixed(1)}px, ${(y - l).toFixed(1)}px) rotate(${(a * t).toFixed(1)}deg) translate(0px, ${l.toFixed(1)}px) scale(${s.toFixed(3)})`,
    });
  }
  frames.push({ offset: 0.9, transform: 'scale(1.1, 0.88)' });
  frames.push({ offset: 0.96, transform: 'scale(0.96, 1.05)' });
  frames.push({ offset: 1, transform: 'none' });
  return { frames, origin: { x: bx, y: by } };
}
