// The notice bubble queue: each notice shows 3000 ms in the bubble window.
import { invoke } from '../bridge/index.js'

const MAX_WAITING = 5
const SHOW_MS = 3000

const queue = []
let busy = false
let timer = null

export function pushNotice(title, text) {
  queue.push({ title: String(title ?? ''), text: String(text ?? '') })
  while (queue.length > MAX_WAITING) queue.shift()
  if (!busy) showNext()
}

function showNext() {
  if (queue.length === 0) {
    busy = false
    invoke('hide_popup').catch(() => {})
    return
  }
  busy = true
  const notice = queue.shift()
  invoke('show_popup', { title: notice.title, message: notice.text }).catch((err) => {
    console.error('[POPUP] show_popup error:', err)
  })
  if (timer) clearTimeout(timer)
  timer = setTimeout(() => {
    timer = null
    showNext()
  }, SHOW_MS)
}

/** The bubble was dismissed: drop every waiting notice and hide it. */
export function cancelNotices() {
  queue.length = 0
  busy = false
  if (timer) {
    clearTimeout(timer)
    timer = null
  }
  invoke('hide_popup').catch(() => {})
}

/** Unmount: stop the pending timer. */
export function stopNoticeTimer() {
  if (timer) {
    clearTimeout(timer)
    timer = null
  }
}

/** For tests: the queue's inner state, and a full reset. */
export function noticeState() {
  return { waiting: queue.length, busy, timerPending: timer !== null }
}

export function resetNotices() {
  queue.length = 0
  busy = false
  stopNoticeTimer()
}
