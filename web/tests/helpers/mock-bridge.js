// A mock of the native side for page tests: answers commands from a table,
// records every call, keeps event subscriptions and stores, and sends events
// the way the program does (JSON text through window.__PELNO__).
import { setTransport, resetBridgeState } from '../../src/bridge/index.js'

// Store ids stay the same across mock bridges, as the page caches open stores.
const storeIds = new Map() // path -> rid
const storePaths = new Map() // rid -> path

export function createMockBridge(answers = {}) {
  const calls = []
  const table = { ...answers }
  const listeners = new Map() // event -> Set(ids)
  const stores = new Map() // path -> Map
  let nextId = 1

  function storeOf(rid) {
    const path = storePaths.get(rid)
    if (!path) throw 'store not loaded'
    if (!stores.has(path)) stores.set(path, new Map())
    return stores.get(path)
  }

  const builtins = {
    'plugin:event|listen': ({ event }) => {
      const id = nextId++
      if (!listeners.has(event)) listeners.set(event, new Set())
      listeners.get(event).add(id)
      return id
    },
    'plugin:event|unlisten': ({ event, eventId }) => {
      listeners.get(event)?.delete(eventId)
      return null
    },
    'plugin:event|emit': () => null,
    'plugin:store|load': ({ path }) => {
      if (!stores.has(path)) stores.set(path, new Map())
      if (!storeIds.has(path)) {
        const rid = 1000 + storeIds.size
        storeIds.set(path, rid)
        storePaths.set(rid, path)
      }
      return storeIds.get(path)
    },
    'plugin:store|get': ({ rid, key }) => {
      const s = storeOf(rid)
      return s.has(key) ? [s.get(key), true] : [null, false]
    },
    'plugin:store|set': ({ rid, key, value }) => {
      storeOf(rid).set(key, value)
      return null
    },
    'plugin:store|save': ({ rid }) => {
      storeOf(rid)
      return null
    },
  }

  const transport = async ({ cmd, args }) => {
    calls.push({ cmd, args })
    const answer = Object.prototype.hasOwnProperty.call(table, cmd) ? table[cmd] : builtins[cmd]
    if (answer === undefined) return null
    if (typeof answer === 'function') return answer(args)
    return answer
  }
  setTransport(transport)

  return {
    calls,
    /** Sets the answer of a command: a value, or a function of the args (may throw/return a promise). */
    answer(cmd, value) {
      table[cmd] = value
    },
    /** The calls of one command. */
    callsOf(cmd) {
      return calls.filter((c) => c.cmd === cmd)
    },
    /** Whether the page listens to an event. */
    listening(event) {
      return (listeners.get(event)?.size ?? 0) > 0
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0
    },
    /** Sends an event as the program does. */
    emit(event, payload = null) {
      window.__PELNO__.event(event, JSON.stringify(payload))
    },
    channel(id, message) {
      window.__PELNO__.channel(id, JSON.stringify(message))
    },
    /** Preloads a page store. */
    setStore(path, entries) {
      stores.set(path, new Map(Object.entries(entries)))
    },
    store(path) {
      return stores.get(path)
    },
    restore() {
      setTransport(null)
      resetBridgeState()
    },
  }
}
