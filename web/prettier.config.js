// One code style for the pages (web/) and the end-to-end tests (e2e/).
export default {
  semi: false,
  singleQuote: true,
  printWidth: 120,
  trailingComma: 'all',
}
