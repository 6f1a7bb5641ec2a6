import type { Plugin } from 'vite'
import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The page is served from the app's own scheme: same origin, so the
// crossorigin attribute Vite adds to module scripts is not wanted.
function dropCrossorigin(): Plugin {
  return {
    name: 'drop-crossorigin',
    transformIndexHtml: (html) => html.replace(/ crossorigin/g, ''),
  }
}

export default defineConfig({
  base: './',
  plugins: [vue(), dropCrossorigin()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    // One script module and one stylesheet.
    cssCodeSplit: false,
  },
  test: {
    environment: 'happy-dom',
    // Generous, for a machine busy with other work: a test ends as soon as
    // what it waits for has happened.
    testTimeout: 60000,
    hookTimeout: 60000,
  },
})
