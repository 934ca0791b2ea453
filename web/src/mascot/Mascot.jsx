import { useId } from 'react';

const INK = '#4A2C17';
const f2 = (n) => n.toFixed(2);

// Ten short dashes near the rim of the body.
const SPECKLES = [
  [16.2, 30.5, 17.4, 29.6],
  [14.6, 37.2, 15.2, 38.6],
  [18.3, 49.4, 19.6, 50.1],
  [25.6, 54.6, 27.1, 54.8],
  [37.4, 54.6, 38.8, 54.1],
  [45.3, 49.8, 46.4, 48.8],
  [49.2, 39.4, 49.4, 37.9],
  [47.6, 28.8, 46.8, 27.6],
  [40.4, 20.2, 39.0, 19.6],
  [23.6, 19.8, 22.4, 20.6],
];

function Eyes({ mood, gaze, blink }) {
  if (mood === 'happy') {
    return (
      <g fill="none" stroke={INK} strokeWidth="2.2" strokeLinecap="round">
        <path d="M21.6 36 Q25 31.6 28.4 36" />
        <path d="M35.6 36 Q39 31.6 42.4 36" />
      </g>
    );
  }
  if (mood === 'asleep') {
    return (
      <g fill="none" stroke={INK} strokeWidth="1.8" strokeLinecap="round">
        <path d="M21.8 34.4 Q25 37.8 28.2 34.4" />
        <path d="M35.8 34.4 Q39 37.8 42.2 34.4" />
      </g>
    );
  }
  const scale = blink ? 0.08 : mood === 'curious' ? 1.12 : 1;
  return (
    <g className="bot-eyes" style={{ transform: `scaleY(${scale})` }}>
      <g className={mood === 'thinking' ? 'bot-muse' : undefined}>
        <g className="bot-pupils" style={{ transform: `translate(${f2(4.2 * gaze.x)}px, ${f2(3.6 * gaze.y)}px)` }}>
          <ellipse cx="25" cy="35" rx="3" ry="3.8" fill={INK} />
          <ellipse cx="39" cy="35" rx="3" ry="3.8" fill={INK} />
          <circle cx="26.1" cy="33.5" r="1" fill="#fff" />
          <circle cx="40.1" cy="33.5" r="1" fill="#fff" />
        </g>
      </g>
    </g>
  );
}

function Mouth({ mood }) {
  switch (mood) {
    case 'happy':
      return <path d="M28.8 42.4 Q32 47.6 35.2 42.4 Z" fill={INK} stroke={INK} strokeWidth="1.5" strokeLinejoin="round" />;
    case 'thinking':
    case 'curious':
      return <circle cx="32" cy="43.4" r="1.15" fill={INK} />;
    case 'asleep':
      return <path d="M30.6 43.4 H33.4" stroke={INK} strokeWidth="1.5" strokeLinecap="round" />;
    default:
      return <path d="M30 42.6 Q32 44.6 34 42.6" fill="none" stroke={INK} strokeWidth="1.5" strokeLinecap="round" />;
  }
}

/** The round character with the two-part leaf. */
export function Mascot({ size = 54, mood = 'idle', gaze = { x: 0, y: 0 }, blink = false, className }) {
  const gradient = `zorel-body-${useId().replace(/:/g, '')}`;
  return (
    <svg
      viewBox="0 0 64 64"
      width={size}
      height={size}
      data-mood={mood}
      data-testid="mascot"
      className={className ? `mascot ${className}` : 'mascot'}
      aria-hidden="true"
      focusable="false"
    >
      <defs>
        <radialGradient id={gradient} cx="38%" cy="30%" r="75%">
          <stop offset="0" stopColor="#FFFEFA" />
          <stop offset="0.65" stopColor="#F6F2E9" />
          <stop offset="1" stopColor="#E4DDCE" />
        </radialGradient>
      </defs>
      <ellipse className="bot-shadow" cx="32" cy="59" rx="14" ry="2.6" fill="rgb(var(--ink) / 0.13)" />
      <g className="bot-bob">
        <g className="bot-body" style={{ transform: `translateX(${f2(1.4 * gaze.x)}px) rotate(${f2(7 * gaze.x)}deg)` }}>
          <g className="bot-leaf">
            <path d="M32 15.5 C27 14.8 22.4 11.4 21.6 5.9 C26.6 6.4 30.8 9.6 32 15.5 Z" fill="#3B7A57" />
            <path d="M32 15.5 C33.4 9.4 37.6 5.8 42.6 5.3 C42.2 11 37.6 14.8 32 15.5 Z" fill="#5C9A72" />
          </g>
          <circle cx="32" cy="36" r="21.5" fill={`url(#${gradient})`} />
          <g stroke="#E3DACA" strokeWidth="1.1" strokeLinecap="round" opacity="0.9">
            {SPECKLES.map(([x1, y1, x2, y2], i) => (
              <line key={i} x1={x1} y1={y1} x2={x2} y2={y2} />
            ))}
          </g>
          <g className="bot-cheeks" fill="#EFA3A0">
            <ellipse cx="19.6" cy="42.6" rx="3.4" ry="1.9" />
            <ellipse cx="44.4" cy="42.6" rx="3.4" ry="1.9" />
          </g>
          <Eyes mood={mood} gaze={gaze} blink={blink} />
          <Mouth mood={mood} />
        </g>
      </g>
      {mood === 'asleep' && (
        <g fill="rgb(var(--muted))" fontWeight="600" fontFamily="ui-rounded, -apple-system, sans-serif">
          <text className="bot-z" x="50" y="20" fontSize="8">z</text>
          <text className="bot-z bot-z-late" x="55" y="13" fontSize="6">z</text>
        </g>
      )}
    </svg>
  );
}
