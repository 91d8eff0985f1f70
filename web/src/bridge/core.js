// The page side of the native bridge: commands, events and channels.
// This is the only module that touches window.webkit (see docs/bridge.md).

function nativeTransport(message) {
  const handler = globalThis.window?.webkit?.messageHandlers?.pelno
  if (!handler) return Promise.reject('native bridge unavailable')
  // The host answers with the JSON text of the result (so an object keeps
  // its key order on the way).
  return handler.postMessage(message).then((text) => JSON.parse(text))
}

let transport = nativeTransport

/**
 * Whether the program told the page, before its scripts ran, that the
 * consent is stored as accepted (window.__PELNO_START__). False when it
 * told nothing.
 */
export function storedConsentAccepted() {
  return globalThis.window?.__PELNO_START__?.consentAccepted === true
}

/** Replaces the transport (tests); `null` restores the native one. */
export function setTransport(fn) {
  transport = fn || nativeTransport
}

/** The plain error text of whatever a command rejected with. */
export function errorText(err) {
  if (typeof err === 'string') return err
  if (err && typeof err.message === 'string') return err.message
  try {
    return JSON.stringify(err) ?? String(err)
  } catch {
    return String(err)
  }
}

/**
 * Calls a command. Resolves with its JSON answer (null for none); rejects
 * with the plain error text, never an Error.
 */
export async function invoke(cmd, args = {}) {
  // A JSON round trip turns channels into their ids and leaves a plain object.
  const plainArgs = args == null ? {} : JSON.parse(JSON.stringify(args))
  let answer
  try {
    answer = await transport({ cmd, args: plainArgs })
  } catch (err) {
    throw errorText(err)
  }
  return answer === undefined ? null : answer
}

// ---- events ----

// event name -> Map(local key -> { handler, id })
const handlers = new Map()
let nextLocalKey = 1

function dispatchEvent(name, jsonText) {
  const set = handlers.get(name)
  if (!set || set.size === 0) return
  let payload
  try {
    payload = typeof jsonText === 'string' ? JSON.parse(jsonText) : jsonText
  } catch (err) {
    console.error('[bridge] bad event payload for', name, err)
    return
  }
  for (const entry of [...set.values()]) {
    try {
      entry.handler({ event: name, id: entry.id, payload })
    } catch (err) {
      // One failing handler must not keep the event from the others.
      setTimeout(() => {
        throw err
      })
    }
  }
}

/**
 * Subscribes to a named event. The handler gets `{ event, id, payload }`.
 * Resolves with the unsubscribe function once the program has acknowledged.
 */
export async function listen(event, handler) {
  const key = nextLocalKey++
  let set = handlers.get(event)
  if (!set) handlers.set(event, (set = new Map()))
  const entry = { handler, id: null }
  set.set(key, entry)
  try {
    entry.id = await invoke('plugin:event|listen', { event })
  } catch (err) {
    set.delete(key)
    throw err
  }
  let done = false
  return () => {
    if (done) return
    done = true
    set.delete(key)
    invoke('plugin:event|unlisten', { event, eventId: entry.id }).catch(() => {})
  }
}

/** Like `listen`, but the handler runs for the first event only. */
export async function once(event, handler) {
  let unlisten = null
  let fired = false
  unlisten = await listen(event, (e) => {
    if (fired) return
    fired = true
    if (unlisten) unlisten()
    handler(e)
  })
  if (fired) unlisten()
  return unlisten
}

/** Removes a subscription by the id the program gave it. */
export async function unlisten(event, eventId) {
  const set = handlers.get(event)
  if (set) {
    for (const [key, entry] of set) if (entry.id === eventId) set.delete(key)
  }
  await invoke('plugin:event|unlisten', { event, eventId })
}

/** Sends an event to every window. */
export function emit(event, payload = null) {
  return invoke('plugin:event|emit', { event, payload })
}

// ---- channels ----

const channels = new Map()
let nextChannelId = 1

/** A message channel for long operations; passed in arguments as its id. */
export class Channel {
  constructor(onmessage) {
    this.id = nextChannelId++
    this.onmessage = onmessage || (() => {})
    channels.set(this.id, this)
  }
  close() {
    channels.delete(this.id)
  }
  toJSON() {
    return this.id
  }
}

function dispatchChannel(id, jsonText) {
  const channel = channels.get(Number(id))
  if (!channel) return
  let message
  try {
    message = typeof jsonText === 'string' ? JSON.parse(jsonText) : jsonText
  } catch (err) {
    console.error('[bridge] bad channel message', err)
    return
  }
  channel.onmessage(message)
}

// ---- delivery ----

// The program answers this command with the next batch of events (at once
// when some wait, else when the next one comes, or empty after a few quiet
// seconds): ["e", name, payload's JSON text] or ["c", channel id, message's
// JSON text] in order. After an empty answer the page asks again only when
// the program rings: it runs one script, always the same text,
// window.__PELNO_RING__(). A script of its own for every event would be
// kept by the page's engine long after it ran; the answers are plain
// strings, let go as soon as they are handled. At rest nothing goes either
// way.
const PULL_COMMAND = 'plugin:event|next'

/**
 * Hands a batch of deliveries to window.__PELNO__, as evaluated scripts
 * would. Returns how many the batch held, or -1 when it is not a batch.
 */
export function deliverBatch(text) {
  let batch
  try {
    batch = JSON.parse(text)
  } catch (err) {
    console.error('[bridge] bad batch of events', err)
    return -1
  }
  if (!Array.isArray(batch)) return -1
  for (const delivery of batch) {
    if (!Array.isArray(delivery)) continue
    const [kind, target, jsonText] = delivery
    // Looked up at each delivery: a test harness may wrap it.
    const bridge = globalThis.window?.__PELNO__
    if (!bridge) continue
    try {
      if (kind === 'e') bridge.event(target, jsonText)
      else if (kind === 'c') bridge.channel(target, jsonText)
    } catch (err) {
      setTimeout(() => {
        throw err
      })
    }
  }
  return batch.length
}

// The pull under way: how it asks, whether a request is out, and whether
// the program rang while it was.
let pull = null

function askForEvents() {
  const p = pull
  if (!p) return
  if (p.asking) {
    p.again = true
    return
  }
  p.asking = true
  p.again = false
  p.post({ cmd: PULL_COMMAND, args: {} }).then(
    (text) => {
      p.asking = false
      const count = deliverBatch(text)
      if (count < 0) {
        if (pull === p) pull = null
      } else if (count > 0 || p.again) {
        // More may follow at once; an empty answer means a quiet spell,
        // which the program's ring ends.
        askForEvents()
      }
    },
    () => {
      p.asking = false
      if (pull === p) pull = null
    },
  )
}

/**
 * Starts pulling events, one request at a time: asks at once, again after
 * each answer that held events, and after an empty one only at the
 * program's ring (`ringForEvents`). An answer that is not a batch, or a
 * refusal (a host that does not pull, or the page going), ends it: the
 * program then runs a script for each event instead.
 */
export function pullEvents(post) {
  if (pull) return
  pull = { post, asking: false, again: false }
  askForEvents()
}

/** The program's ring: events wait for the page. */
export function ringForEvents() {
  askForEvents()
}

// The program calls these with JSON text as a string argument.
if (typeof window !== 'undefined') {
  window.__PELNO__ = Object.freeze({
    event: (name, jsonText) => dispatchEvent(String(name), jsonText),
    channel: (id, jsonText) => dispatchChannel(id, jsonText),
  })
  // Apart from __PELNO__, which a test harness may replace.
  window.__PELNO_RING__ = ringForEvents
  const handler = window.webkit?.messageHandlers?.pelno
  if (handler) pullEvents(handler.postMessage.bind(handler))
}

/** For tests: forget every local subscription and channel. */
export function resetBridgeState() {
  handlers.clear()
  channels.clear()
}
