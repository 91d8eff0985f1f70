import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { fileURLToPath } from 'node:url'

const here = (p) => fileURLToPath(new URL(p, import.meta.url))

// The main page's parts loaded when first shown, named after their role:
// the Files and Settings tabs and the legal viewer.
const ROLES = { FileTransfer: 'files', SettingsForm: 'settings', LegalModal: 'legal' }
const role = (name) => ROLES[name] ?? name

// Two pages; every asset is named "<page or role>-<8-char hash>.<ext>".
export default defineConfig({
  plugins: [vue()],
  base: '/',
  publicDir: false,
  // Development builds of the program load the pages from here.
  server: { host: '127.0.0.1', port: 11422, strictPort: true },
  build: {
    outDir: here('../dist'),
    emptyOutDir: true,
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        main: here('index.html'),
        popup: here('popup.html'),
      },
      output: {
        hashCharacters: 'base36',
        entryFileNames: 'assets/[name]-[hash:8].js',
        chunkFileNames: (chunk) => `assets/${role(chunk.name)}-[hash:8].js`,
        assetFileNames: (asset) => `assets/${role((asset.names?.[0] ?? '').replace(/\.[^.]*$/, ''))}-[hash:8][extname]`,
        // The view layer and the bridge form the one shared module of both pages.
        manualChunks: (id) =>
          id.includes('/node_modules/') || id.includes('/src/bridge/') || id.startsWith('\0') ? 'shared' : undefined,
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.js'],
    restoreMocks: true,
    // A busy two-core machine may be slow to set up the page environment:
    // a test that is stuck fails after a generous wait, never a slow one
    // after Vitest's 5 s default.
    testTimeout: 30000,
    hookTimeout: 30000,
  },
})
