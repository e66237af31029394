/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// The shell serves dist/ from app://localhost/ under a CSP with
// script-src 'self'. Nothing may end up inline: no module-preload polyfill
// (Vite would inject it as an inline script) and no assets turned into
// data: URLs, so every resource is a real file the scheme handler can serve.
export default defineConfig({
  base: '/',
  plugins: [react(), tailwindcss()],
  // `npm run dev` for a development build of the program (CMake option
  // HALVORIX_DEV_SERVER), which fetches the page from here through its app://
  // scheme; the hot-reload socket is reached directly on the same address.
  server: {
    host: '127.0.0.1',
    port: 1420,
    strictPort: true,
    hmr: { protocol: 'ws', host: '127.0.0.1', clientPort: 1420 },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/core/test/setup.ts'],
    restoreMocks: true,
    // Dates in tests read the same everywhere.
    env: { TZ: 'UTC' },
    unstubGlobals: true,
  },
});
