// Wrappers of the framework and plugin commands the pages use (docs/bridge.md).
import { invoke, listen, Channel } from './core.js'

// ---- key-value stores ----

export class Store {
  constructor(rid, path) {
    this.rid = rid
    this.path = path
  }
  /** Opens (or creates empty) the named store. */
  static async load(path) {
    const rid = await invoke('plugin:store|load', { path })
    return new Store(rid, path)
  }
  /** The store if it is already loaded, else null. */
  static async get(path) {
    const rid = await invoke('plugin:store|get_store', { path })
    return rid == null ? null : new Store(rid, path)
  }
  /** The value, or undefined when the key is absent. */
  async get(key) {
    const [value, exists] = await invoke('plugin:store|get', { rid: this.rid, key })
    return exists ? value : undefined
  }
  set(key, value) {
    return invoke('plugin:store|set', { rid: this.rid, key, value })
  }
  has(key) {
    return invoke('plugin:store|has', { rid: this.rid, key })
  }
  delete(key) {
    return invoke('plugin:store|delete', { rid: this.rid, key })
  }
  clear() {
    return invoke('plugin:store|clear', { rid: this.rid })
  }
  reset() {
    return invoke('plugin:store|reset', { rid: this.rid })
  }
  reload() {
    return invoke('plugin:store|reload', { rid: this.rid })
  }
  save() {
    return invoke('plugin:store|save', { rid: this.rid })
  }
  keys() {
    return invoke('plugin:store|keys', { rid: this.rid })
  }
  values() {
    return invoke('plugin:store|values', { rid: this.rid })
  }
  entries() {
    return invoke('plugin:store|entries', { rid: this.rid })
  }
  length() {
    return invoke('plugin:store|length', { rid: this.rid })
  }
}

// ---- dialogs ----

/** The open dialog: a path, a list of paths, or null when cancelled. */
export function openDialog(options = {}) {
  return invoke('plugin:dialog|open', { options })
}

// ---- notifications ----

export function isPermissionGranted() {
  return invoke('plugin:notification|is_permission_granted', {})
}

export function requestPermission() {
  return invoke('plugin:notification|request_permission', {})
}

export function sendNotification({ title, body }) {
  return invoke('plugin:notification|notify', { options: { title, body } })
}

// ---- application ----

export function getVersion() {
  return invoke('plugin:app|version', {})
}

// ---- process ----

export function exit(code = 0) {
  return invoke('plugin:process|exit', { code })
}

export function relaunch() {
  return invoke('plugin:process|restart', {})
}

// ---- native file drops on this window ----

const DRAG_EVENTS = [
  ['pelno://drag-enter', 'enter'],
  ['pelno://drag-over', 'over'],
  ['pelno://drag-drop', 'drop'],
  ['pelno://drag-leave', 'leave'],
]

/**
 * Subscribes to the window's native drag-and-drop events. The handler gets
 * `{ type: 'enter'|'over'|'drop'|'leave', paths, position, refused }` (positions in
 * physical pixels). Resolves with one function that drops all four.
 */
export async function onDragDropEvent(handler) {
  const offs = []
  try {
    for (const [event, type] of DRAG_EVENTS) {
      offs.push(
        await listen(event, ({ payload }) => {
          const p = payload && typeof payload === 'object' ? payload : {}
          handler({
            type,
            paths: Array.isArray(p.paths) ? p.paths : [],
            position: p.position ?? null,
            // Names of dropped files whose paths are not UTF-8: the host
            // cannot hand those over intact, so it names them instead.
            refused: Array.isArray(p.refused) ? p.refused : [],
          })
        }),
      )
    }
  } catch (err) {
    offs.forEach((off) => off())
    throw err
  }
  return () => offs.forEach((off) => off())
}

// ---- updater ----

export class Update {
  constructor(info) {
    this.rid = info.rid
    this.currentVersion = info.currentVersion
    this.version = info.version
    this.date = info.date ?? null
    this.body = info.body ?? null
  }
  /**
   * Downloads and installs; `onEvent` gets `{event: "Started", data: {contentLength}}`,
   * `{event: "Progress", data: {chunkLength}}` and `{event: "Finished"}`.
   */
  async downloadAndInstall(onEvent = () => {}) {
    const channel = new Channel(onEvent)
    try {
      await invoke('plugin:updater|download_and_install', { rid: this.rid, onEvent: channel })
    } finally {
      channel.close()
    }
  }
}

/** Null when no newer version is offered, else an Update. */
export async function checkUpdate() {
  const info = await invoke('plugin:updater|check', {})
  return info ? new Update(info) : null
}
