import { useId } from 'react';
import { avatarKind } from './avatarKind.js';

const INK = '#4A2C17';

function Eyes({ y }) {
  return (
    <>
      <ellipse cx="13.5" cy={y} rx="1.9" ry="2.4" fill={INK} />
      <ellipse cx="26.5" cy={y} rx="1.9" ry="2.4" fill={INK} />
      <circle cx="14.2" cy={y - 1} r="0.6" fill="#fff" />
      <circle cx="27.2" cy={y - 1} r="0.6" fill="#fff" />
    </>
  );
}

function Cheeks() {
  return (
    <g fill="#EFA3A0">
      <ellipse cx="10.5" cy="26" rx="2.4" ry="1.4" />
      <ellipse cx="29.5" cy="26" rx="2.4" ry="1.4" />
    </g>
  );
}

function Face({ kind }) {
  if (kind === 'cat') {
    return (
      <>
        <path d="M8 17 L9.5 5.5 L17 12 Z" fill="#5C9A72" />
        <path d="M32 17 L30.5 5.5 L23 12 Z" fill="#5C9A72" />
        <path d="M10 14.5 L10.8 8.6 L14.6 12 Z" fill="#EFA3A0" />
        <path d="M30 14.5 L29.2 8.6 L25.4 12 Z" fill="#EFA3A0" />
        <ellipse cx="20" cy="23" rx="13.5" ry="12" fill="#7DB28F" />
        <g fill="none" stroke={INK} strokeWidth="1.6" strokeLinecap="round">
          <path d="M10.5 21.4 Q13.5 24 16.5 21.4" />
          <path d="M23.5 21.4 Q26.5 24 29.5 21.4" />
        </g>
        <Cheeks />
        <path d="M18.8 24.8 H21.2 L20 26 Z" fill={INK} stroke={INK} strokeWidth="0.6" strokeLinejoin="round" />
        <path d="M20 27 Q18.6 28.6 17 27.6 M20 27 Q21.4 28.6 23 27.6" fill="none" stroke={INK} strokeWidth="1.1" strokeLinecap="round" />
      </>
    );
  }
  if (kind === 'bear') {
    return (
      <>
        <circle cx="10" cy="11" r="4.6" fill="#8A5530" />
        <circle cx="30" cy="11" r="4.6" fill="#8A5530" />
        <circle cx="10" cy="11" r="2.2" fill="#C48C62" />
        <circle cx="30" cy="11" r="2.2" fill="#C48C62" />
        <circle cx="20" cy="22" r="13.5" fill="#A8693A" />
        <ellipse cx="20" cy="26.5" rx="6" ry="4.6" fill="#F6F2E9" />
        <Eyes y={19.5} />
        <ellipse cx="20" cy="24.6" rx="2" ry="1.4" fill={INK} />
        <path d="M20 26 Q18.8 27.8 17.2 27.2 M20 26 Q21.2 27.8 22.8 27.2" fill="none" stroke={INK} strokeWidth="1.1" strokeLinecap="round" />
      </>
    );
  }
  return (
    <>
      <path d="M20 9.5 C17 9.2 14.6 7.4 14.2 4.4 C17 4.8 19.4 6.6 20 9.5 Z" fill="#3B7A57" />
      <path d="M20 9.5 C20.8 6.3 23.2 4.4 26 4.1 C25.8 7.2 23.2 9.2 20 9.5 Z" fill="#5C9A72" />
      <circle cx="20" cy="22" r="13" fill="#F6F2E9" />
      <Eyes y={21} />
      <Cheeks />
      <path d="M18 27 Q20 28.8 22 27" fill="none" stroke={INK} strokeWidth="1.3" strokeLinecap="round" />
    </>
  );
}

/** The signed-in account's picture, chosen from the e-mail address. */
export function Avatar({ email, size = 36 }) {
  const kind = avatarKind(email);
  const clip = `avatar-${useId().replace(/:/g, '')}`;
  return (
    <svg viewBox="0 0 40 40" width={size} height={size} aria-hidden="true" data-testid="avatar" data-kind={kind}>
      <defs>
        <clipPath id={clip}>
          <circle cx="20" cy="20" r="20" />
        </clipPath>
      </defs>
      <g clipPath={`url(#${clip})`}>
        <rect width="40" height="40" fill={kind === 'cat' ? '#F3EBDD' : '#E6EFE9'} />
        <Face kind={kind} />
      </g>
    </svg>
  );
}
