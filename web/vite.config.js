import { defineConfig } from 'vite';

// One page, one script, one style sheet: the native program embeds the output
// folder as it is, so no code splitting and no copied public files.
export default defineConfig({
  esbuild: { jsx: 'automatic' },
  // The maker's web site and support mailbox are build settings.
  define: {
    __ZOREL_SITE_HOST__: JSON.stringify(process.env.ZOREL_SITE_HOST || 'talvane.com'),
    __ZOREL_SUPPORT_EMAIL__: JSON.stringify(process.env.ZOREL_SUPPORT_EMAIL || 'support@talvane.com'),
  },
  publicDir: false,
  build: {
    outDir: process.env.ZOREL_WEB_OUT || 'dist',
    emptyOutDir: true,
    target: 'es2020',
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
  server: { port: 1430, strictPort: true },
});
