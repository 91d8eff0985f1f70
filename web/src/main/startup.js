// The main page's start-up chain and its event subscriptions.
import { listen } from '../bridge/index.js'
import { initLegal } from './legal.js'
import {
  loadConfig,
  loadLanInfo,
  refreshPairedMobiles,
  startMonitor,
  loadTransferHistory,
  statusText,
  lastPeerIp,
  lastPeerTime,
  ttsStatus,
  docked,
  panelExpanded,
  unreadCount,
  hasNew,
  receivedFiles,
  receiveRequests,
  showLegalGate,
  openForReceive,
} from './state.js'
import { handleNewMessage, handleTransferComplete } from './messages.js'
import { playTtsAudio } from './playback.js'
import { cancelNotices } from './notices.js'
import { updateTransfer } from './transfers.js'

export const MAX_RECEIVED = 20

function text(payload) {
  return typeof payload === 'string' ? payload : payload == null ? '' : String(payload)
}

export async function onReceiveRequest(payload) {
  if (!payload || typeof payload !== 'object') return
  receiveRequests.value = [...receiveRequests.value, payload]
  // While the consent gate shows the window keeps its consent layout: the
  // offer waits (the phone waits its 60 s) and opens once the user accepts.
  if (showLegalGate.value) return
  await openForReceive()
}

/** The events the page subscribes to, in order, and what each does. */
export const EVENT_TABLE = [
  ['new-message', (p) => handleNewMessage(p)],
  [
    'subscription-status',
    (p) => {
      statusText.value = text(p)
      // The service may have started or failed to: the settings show what is true.
      loadLanInfo()
    },
  ],
  [
    'peer-connected',
    (p) => {
      lastPeerIp.value = text(p)
      lastPeerTime.value = Math.floor(Date.now() / 1000)
    },
  ],
  [
    'peer-disconnected',
    () => {
      lastPeerIp.value = ''
      lastPeerTime.value = 0
    },
  ],
  ['tts-audio', (p) => playTtsAudio(p)],
  ['tts-status', (p) => (ttsStatus.value = text(p))],
  ['tts-error', (p) => (ttsStatus.value = `播报失败: ${text(p)}`)],
  [
    'snapped',
    (p) => {
      docked.value = p === true
      if (p === true) panelExpanded.value = false
    },
  ],
  [
    'expanded',
    (p) => {
      panelExpanded.value = p === true
      if (p === true) {
        unreadCount.value = 0
        hasNew.value = false
      }
    },
  ],
  ['popup-cancel', () => cancelNotices()],
  ['file-transfer-progress', (p) => updateTransfer(p)],
  [
    'file-received',
    (p) => {
      if (!p || typeof p !== 'object') return
      const list = [p, ...receivedFiles.value]
      if (list.length > MAX_RECEIVED) list.length = MAX_RECEIVED
      receivedFiles.value = list
    },
  ],
  ['mobile-discovered', () => refreshPairedMobiles()],
  ['paired-mobiles-updated', () => refreshPairedMobiles()],
  ['file-receive-request', (p) => onReceiveRequest(p)],
  ['transfer-history-updated', () => loadTransferHistory()],
  ['file-transfer-complete', (p) => handleTransferComplete(p)],
]

let unlisteners = []
let generation = 0

export async function setupListeners() {
  const mine = ++generation
  teardownListeners()
  for (const [event, handle] of EVENT_TABLE) {
    const off = await listen(event, (e) => handle(e.payload))
    // A later run has taken over: this subscription is not kept.
    if (mine !== generation) {
      off()
      continue
    }
    unlisteners.push(off)
  }
  loadTransferHistory()
}

export function teardownListeners() {
  const offs = unlisteners
  unlisteners = []
  offs.forEach((off) => off())
}

/** Waits for a step, at most `limit` ms; a failing or late step is logged and skipped. */
export function runStep(name, limit, step) {
  return new Promise((resolve) => {
    let done = false
    const timer = setTimeout(() => {
      if (done) return
      done = true
      console.warn(`${name} 超时（>${limit}ms），跳过`)
      resolve()
    }, limit)
    const settle = () => {
      if (done) return
      done = true
      clearTimeout(timer)
      resolve()
    }
    let running
    try {
      running = Promise.resolve(step())
    } catch (err) {
      running = Promise.reject(err)
    }
    running.then(settle, (err) => {
      console.warn(`${name} 失败:`, err)
      settle()
    })
  })
}

export const STARTUP_STEPS = [
  ['initLegal', 3000, () => initLegal()],
  ['loadConfig', 3000, () => loadConfig()],
  ['setupListeners', 3000, () => setupListeners()],
  ['refreshPairedMobiles', 3000, () => refreshPairedMobiles()],
  ['startMonitor', 5000, () => startMonitor()],
]

export async function runStartupChain() {
  for (const [name, limit, step] of STARTUP_STEPS) await runStep(name, limit, step)
}
