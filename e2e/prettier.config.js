// The end-to-end tests keep the pages' code style.
export { default } from '../web/prettier.config.js'
