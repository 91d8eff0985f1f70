// Lint of the pages (web/) and the end-to-end tests (e2e/), run from the
// repository root (`npm run lint` does so) so that both folders lie under
// its base path. Prettier owns the layout; the rules here are about code.
import js from '@eslint/js'
import pluginVue from 'eslint-plugin-vue'
import prettier from 'eslint-config-prettier/flat'
import globals from 'globals'

export default [
  { ignores: ['**/node_modules/', 'dist/', 'build/', 'web/dist/'] },
  js.configs.recommended,
  ...pluginVue.configs['flat/recommended'],
  {
    files: ['web/src/**/*.{js,vue}'],
    languageOptions: { globals: globals.browser },
  },
  {
    files: ['web/tests/**/*.js'],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
  },
  {
    files: ['web/*.js', 'e2e/**/*.js'],
    languageOptions: { globals: globals.node },
  },
  {
    // The runner is Node; the functions it hands to the page run in Chromium.
    files: ['web/browser-tests/**/*.{js,mjs}'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
  {
    // The runner puts the mock's options in place of this name before loading it.
    files: ['web/browser-tests/mock-host.js'],
    languageOptions: { globals: { __OPTIONS__: 'readonly' } },
  },
  prettier,
]
