// Texts and groupings of the Files tab, derived from the page-wide lists.

export const RUNNING_STATUSES = ['sending', 'receiving']

const DAY_MS = 86_400_000
const WEEKDAYS = ['周日', '周一', '周二', '周三', '周四', '周五', '周六']

/** Whole percent of a transfer record: 0 without a size, at most 100. */
export function transferPercent(record) {
  const size = Number(record?.size)
  if (!(size > 0)) return 0
  const pct = Math.round((Number(record.sent) / size) * 100)
  if (!Number.isFinite(pct) || pct < 0) return 0
  return Math.min(100, pct)
}

export function progressText(record, formatSize) {
  const size = Number(record?.size)
  if (size > 0) return `${transferPercent(record)}% · ${formatSize(record.sent)} / ${formatSize(size)}`
  return `已传输 ${formatSize(record?.sent)}`
}

const STATUS_LABELS = { completed: '完成', failed: '失败', cancelled: '已取消' }

export function statusLabel(status) {
  return Object.prototype.hasOwnProperty.call(STATUS_LABELS, status) ? STATUS_LABELS[status] : String(status ?? '')
}

export function isRunning(record) {
  return RUNNING_STATUSES.includes(record?.status)
}

/** The key of a transfer row: its id, else its file name and direction. */
export function rowKey(record) {
  if (record?.id != null && record.id !== '') return `id:${record.id}`
  return `fd:${record?.filename}\u0000${record?.direction}`
}

export function phoneName(phone) {
  if (phone?.device_name) return phone.device_name
  if (phone?.ip) return phone.ip
  return '未知设备'
}

/** The port of a phone's file service: the digits after the last ":". */
export function phonePort(phone) {
  const server = String(phone?.file_server ?? '')
  const at = server.lastIndexOf(':')
  const digits = (at >= 0 ? server.slice(at + 1) : '').replace(/[^0-9]/g, '')
  return digits === '' ? '—' : digits
}

export function nameForAddress(phones, ip) {
  const phone = (phones || []).find((p) => p.ip === ip)
  return phone ? phoneName(phone) : ip
}

export function baseName(path) {
  const p = String(path ?? '').replace(/\\/g, '/')
  const tail = p.slice(p.lastIndexOf('/') + 1)
  return tail === '' ? String(path ?? '') : tail
}

function startOfDay(ms) {
  const d = new Date(ms)
  d.setHours(0, 0, 0, 0)
  return d.getTime()
}

/** The day heading of a history item (`time` in Unix seconds). */
export function dayLabel(time, nowMs = Date.now()) {
  const ms = Number(time) * 1000
  const day = startOfDay(ms)
  const today = startOfDay(nowMs)
  // Calendar arithmetic, so a day with a clock change still counts as one.
  const yesterday = new Date(today)
  yesterday.setDate(yesterday.getDate() - 1)
  if (day === today) return '今天'
  if (day === yesterday.getTime()) return '昨天'
  const d = new Date(ms)
  if (nowMs - day < 7 * DAY_MS) return WEEKDAYS[d.getDay()]
  return `${d.getMonth() + 1}月${d.getDate()}日`
}

/** The history split by day label, groups in order of first appearance. */
export function historyGroups(items, nowMs = Date.now()) {
  const groups = []
  const byLabel = new Map()
  for (const item of items || []) {
    const label = dayLabel(item.time, nowMs)
    let group = byLabel.get(label)
    if (!group) {
      group = { label, items: [] }
      byLabel.set(label, group)
      groups.push(group)
    }
    group.items.push(item)
  }
  return groups
}

/** Keys that stay unique even when two rows share their natural key. */
export function uniqueKeys(items, keyOf) {
  const seen = new Map()
  return items.map((item) => {
    const base = keyOf(item)
    const n = seen.get(base) ?? 0
    seen.set(base, n + 1)
    return n === 0 ? base : `${base}#${n}`
  })
}
