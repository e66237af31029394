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
    setupFiles: ['src/test/setup.ts'],
    restoreMocks: true,
    // Dates in tests read the same everywhere.
    env: { TZ: 'UTC' },
    unstubGlobals: true,
  },
});
