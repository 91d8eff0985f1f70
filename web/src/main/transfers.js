// Transfers in progress: the latest progress record of each transfer.
import { activeTransfers } from './state.js'

export const FINAL_STATUSES = ['completed', 'failed', 'cancelled']
export const REMOVE_AFTER_MS = 5000

export function transferKey(record) {
  if (record.id != null && record.id !== '') return `id:${record.id}`
  return `fd:${record.filename}\u0000${record.direction}`
}

export function updateTransfer(payload) {
  if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return
  const key = transferKey(payload)
  const rows = activeTransfers.value
  const at = rows.findIndex((r) => transferKey(r) === key)
  if (at >= 0) rows.splice(at, 1, payload)
  else rows.push(payload)
  if (FINAL_STATUSES.includes(payload.status)) {
    setTimeout(() => {
      activeTransfers.value = activeTransfers.value.filter((r) => transferKey(r) !== key)
    }, REMOVE_AFTER_MS)
  }
}
