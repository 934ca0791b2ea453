const token = (name) => `rgb(var(--${name}) / <alpha-value>)`;

/** @type {import('tailwindcss').Config} */
export default {
  content: ['./index.html', './src/**/*.{js,jsx}'],
  darkMode: 'class',
  theme: {
    extend: {
      colors: {
        canvas: token('canvas'),
        surface: token('surface'),
        sunk: token('sunk'),
        ink: token('ink'),
        muted: token('muted'),
        faint: token('faint'),
        line: token('line'),
        accent: token('accent'),
        'accent-soft': token('accent-soft'),
        'accent-ink': token('accent-ink'),
        danger: token('danger'),
      },
      fontFamily: {
        sans: ['-apple-system', 'BlinkMacSystemFont', '"SF Pro Text"', 'Inter', '"Segoe UI"', 'Roboto', 'sans-serif'],
        display: ['"New York"', '"Iowan Old Style"', 'Charter', 'Georgia', 'serif'],
        mono: ['ui-monospace', 'SFMono-Regular', 'Menlo', 'Monaco', 'Consolas', '"Liberation Mono"', '"Courier New"', 'monospace'],
      },
      keyframes: {
        fade: { from: { opacity: '0' }, to: { opacity: '1' } },
        rise: {
          from: { opacity: '0', transform: 'translateY(6px)' },
          to: { opacity: '1', transform: 'none' },
        },
        sheet: { from: { transform: 'translateY(100%)' }, to: { transform: 'none' } },
        breathe: { '0%, 100%': { transform: 'scale(1)' }, '50%': { transform: 'scale(1.04)' } },
        'splash-drop': {
          '0%': { opacity: '0', transform: 'translateY(-72px) scale(0.94, 1.06)' },
          '30%': { opacity: '1' },
          '60%': { transform: 'translateY(0) scale(1.14, 0.84)' },
          '80%': { transform: 'translateY(-6px) scale(0.97, 1.04)' },
          '100%': { opacity: '1', transform: 'none' },
        },
      },
      animation: {
        fade: 'fade 0.24s ease-out both',
        rise: 'rise 0.32s cubic-bezier(.2,.8,.2,1) both',
        sheet: 'sheet 0.38s cubic-bezier(.2,.9,.2,1) both',
        breathe: 'breathe 4s ease-in-out infinite',
        spin: 'spin 1s linear infinite',
        'splash-drop': 'splash-drop 0.7s cubic-bezier(.45,0,.9,.6) both',
      },
    },
  },
  plugins: [],
};
