// What the main page does with messages, transfer notices and speech.
import { ref, computed } from 'vue'
import { invoke, isPermissionGranted, requestPermission, sendNotification } from '../bridge/index.js'
import {
  config,
  messageList,
  ttsStatus,
  panelExpanded,
  unreadCount,
  hasNew,
  activeTransfers,
  formatSize,
} from './state.js'
import { pushNotice } from './notices.js'

export const MAX_MESSAGES = 50

const TAG_COLOURS = {
  评论: '#FF6B81',
  comment: '#FF6B81',
  回复: '#FF9F43',
  reply: '#FF9F43',
  消息: '#54A0FF',
  message: '#54A0FF',
  私信: '#5F27CD',
  dm: '#5F27CD',
  点赞: '#FF4757',
  like: '#FF4757',
  收藏: '#FFA502',
  favorite: '#FFA502',
  bookmark: '#FFA502',
  关注: '#2ED573',
  follow: '#2ED573',
}

export function tagColour(keyword) {
  return Object.prototype.hasOwnProperty.call(TAG_COLOURS, keyword) ? TAG_COLOURS[keyword] : '#6366f1'
}

/** The keyword list, made afresh from the setting at each use. */
export function keywordList() {
  return String(config.keywords ?? '')
    .split(',')
    .map((k) => k.trim().toLowerCase())
    .filter((k) => k !== '')
}

export function keywordHits(text) {
  const lower = String(text ?? '').toLowerCase()
  return keywordList().filter((k) => lower.includes(k))
}

export function passesKeywordFilter(text) {
  if (!config.keywords_enabled) return true
  return keywordHits(text).length > 0
}

/** The text that the filter and the tags look at. */
export function messageText(record) {
  return `${record.title} ${record.message}`
}

function asText(value) {
  if (typeof value === 'string') return value
  if (typeof value === 'number' || typeof value === 'boolean') return String(value)
  return ''
}

let localKey = 0

/**
 * Turns an event payload into a list record; null when it is not a record at
 * all. Missing or wrong-typed fields become empty texts; a missing time is
 * the page clock. A record without an id gets a key of its own and is never
 * taken for a duplicate of another.
 */
export function normalizeMessage(payload) {
  if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return null
  const hasId = (typeof payload.id === 'string' && payload.id !== '') || typeof payload.id === 'number'
  const time = Number.isFinite(payload.time) ? payload.time : Math.floor(Date.now() / 1000)
  return {
    id: hasId ? payload.id : null,
    key: hasId ? `m:${payload.id}` : `local:${++localKey}`,
    title: asText(payload.title),
    message: asText(payload.message),
    time,
    package: asText(payload.package),
  }
}

export function handleNewMessage(payload) {
  const record = normalizeMessage(payload)
  if (!record) {
    console.warn('[MSG] 忽略无效消息', payload)
    return
  }
  if (!passesKeywordFilter(messageText(record))) return
  if (record.id !== null && messageList.value.some((m) => m.id === record.id)) return
  const list = [record, ...messageList.value]
  if (list.length > MAX_MESSAGES) list.length = MAX_MESSAGES
  messageList.value = list
  if (!panelExpanded.value) {
    unreadCount.value += 1
    hasNew.value = true
  }
  pushNotice(record.title, record.message)
}

function pad2(n) {
  return String(n).padStart(2, '0')
}

export const PREVIEW_LENGTH = 28

const graphemes =
  typeof Intl !== 'undefined' && typeof Intl.Segmenter === 'function'
    ? new Intl.Segmenter(undefined, { granularity: 'grapheme' })
    : null

/**
 * The bar's one-line preview: at most PREVIEW_LENGTH UTF-16 units, then
 * "...". The cut falls between whole characters: half a surrogate pair (or
 * half an emoji sequence) would be drawn as a box.
 */
export function previewText(text) {
  const t = String(text ?? '')
  if (t.length <= PREVIEW_LENGTH) return t
  let end = 0
  if (graphemes) {
    for (const { index, segment } of graphemes.segment(t)) {
      if (index + segment.length > PREVIEW_LENGTH) break
      end = index + segment.length
    }
  } else {
    end = PREVIEW_LENGTH
    const last = t.charCodeAt(end - 1)
    if (last >= 0xd800 && last <= 0xdbff) end--
  }
  return `${t.slice(0, end)}...`
}

export function formatTime(time) {
  const seconds = Number(time)
  if (!Number.isFinite(seconds)) return ''
  const d = new Date(seconds * 1000)
  const now = new Date()
  const hm = `${pad2(d.getHours())}:${pad2(d.getMinutes())}`
  const today =
    d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate()
  return today ? hm : `${d.getMonth() + 1}/${d.getDate()} ${hm}`
}

// ---- speech ----

export const speechBusy = computed(() => ttsStatus.value === '合成中...' || ttsStatus.value === '播放中')

export async function speakMessage(record) {
  if (speechBusy.value) return
  ttsStatus.value = '合成中...'
  try {
    await invoke('speak_text', { text: `${record.title}。${record.message}` })
  } catch (err) {
    ttsStatus.value = `播报失败: ${err}`
  }
}

// ---- finished transfers ----

let notificationsAllowed = false

export function transferCompleteTitle(payload) {
  const size = formatSize(payload?.size)
  const verb = payload?.direction === 'incoming' ? '收到' : '已发'
  switch (payload?.status) {
    case 'failed':
      return `Pelno · 发送失败（${size}）`
    case 'cancelled':
      return `Pelno · 已取消（${size}）`
    default:
      return `Pelno · ${verb}（${size}）`
  }
}

async function notificationPermission() {
  if (notificationsAllowed) return true
  try {
    let granted
    const webPermission = globalThis.Notification?.permission
    if (webPermission === 'granted' || webPermission === 'denied') granted = webPermission === 'granted'
    else granted = (await isPermissionGranted()) === true
    if (!granted) granted = (await requestPermission()) === 'granted'
    notificationsAllowed = granted
    return granted
  } catch {
    return false
  }
}

export async function handleTransferComplete(payload) {
  const p = payload && typeof payload === 'object' ? payload : {}
  const title = transferCompleteTitle(p)
  const text = asText(p.filename)
  pushNotice(title, text)
  if (!(await notificationPermission())) return
  try {
    await sendNotification({ title, body: text })
  } catch (err) {
    console.error('[NOTIF] 发送失败', err)
  }
}

/** For tests: forget the remembered permission. */
export function resetNotificationPermission() {
  notificationsAllowed = false
}

// ---- send percentage of the floating bar ----

export const sendProgressPercent = computed(() => {
  let best = 0
  for (const row of activeTransfers.value) {
    const size = Number(row.size)
    if (row.direction !== 'outgoing' || row.status !== 'sending' || !(size > 0)) continue
    const pct = Math.min(100, Math.round((Number(row.sent) / size) * 100)) || 0
    if (pct > best) best = pct
  }
  return best
})

/** The percentage on show: the last positive value, held 1500 ms after it falls to 0. */
export const shownSendPercent = ref(0)
let holdTimer = null

export function updateShownPercent(value) {
  if (value > 0) {
    if (holdTimer) {
      clearTimeout(holdTimer)
      holdTimer = null
    }
    shownSendPercent.value = value
  } else if (shownSendPercent.value > 0 && !holdTimer) {
    holdTimer = setTimeout(() => {
      holdTimer = null
      shownSendPercent.value = 0
    }, 1500)
  }
}

export function resetShownPercent() {
  if (holdTimer) clearTimeout(holdTimer)
  holdTimer = null
  shownSendPercent.value = 0
}
