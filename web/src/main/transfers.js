// Transfers in progress: the latest progress record of each transfer.
import { activeTransfers, cancelledByUser } from './state.js'

export const FINAL_STATUSES = ['completed', 'failed', 'cancelled']
export const REMOVE_AFTER_MS = 5000

export function transferKey(record) {
  if (record.id != null && record.id !== '') return `id:${record.id}`
  return `fd:${record.filename}\u0000${record.direction}`
}

export function updateTransfer(payload) {
  if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return
  const final = FINAL_STATUSES.includes(payload.status)
  // A transfer the user has cancelled stays cancelled until the program's
  // final record for it: progress sent before the cancel took effect is old.
  if (cancelledByUser.has(payload.id)) {
    if (!final) return
    cancelledByUser.delete(payload.id)
  }
  const key = transferKey(payload)
  const rows = activeTransfers.value
  const at = rows.findIndex((r) => transferKey(r) === key)
  if (at >= 0) rows.splice(at, 1, payload)
  else rows.push(payload)
  if (final) {
    setTimeout(() => {
      activeTransfers.value = activeTransfers.value.filter((r) => transferKey(r) !== key)
    }, REMOVE_AFTER_MS)
  }
}
