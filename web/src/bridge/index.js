export * from './core.js'
export * from './plugins.js'
