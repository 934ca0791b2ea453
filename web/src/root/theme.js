// The dark theme follows the page address's "theme" parameter when present,
// otherwise the system's preference, live.
const DARK_QUERY = '(prefers-color-scheme: dark)';

export function themeIsDark() {
  const param = new URLSearchParams(window.location.search).get('theme');
  if (param !== null) return param === 'dark';
  return window.matchMedia(DARK_QUERY).matches;
}

export function applyTheme() {
  document.documentElement.classList.toggle('dark', themeIsDark());
}

/** Applies the theme now and on every change of the system preference. */
export function followTheme() {
  applyTheme();
  const query = window.matchMedia(DARK_QUERY);
  query.addEventListener('change', applyTheme);
  return () => query.removeEventListener('change', applyTheme);
}
