// Consent state of the page (the consent gate builds on this).
import { invoke, Store } from '../bridge/index.js'
import { legalAccepted, showLegalGate, receiveRequests, openForReceive } from './state.js'

let legalStorePromise = null
export function legalStore() {
  if (!legalStorePromise) {
    legalStorePromise = Store.load('legal.json')
    legalStorePromise.catch(() => {
      legalStorePromise = null
    })
  }
  return legalStorePromise
}

export async function initLegal() {
  try {
    const store = await legalStore()
    legalAccepted.value = (await store.get('accepted')) === true
  } catch (err) {
    console.error('加载法律同意状态失败', err)
    legalAccepted.value = false
  }
  showLegalGate.value = !legalAccepted.value
  if (showLegalGate.value) invoke('set_legal_mode', { active: true }).catch(() => {})
}

/** "同意并继续": the normal views at once, the consent stored, the bar layout back. */
export async function acceptLegal() {
  legalAccepted.value = true
  showLegalGate.value = false
  try {
    const store = await legalStore()
    await store.set('accepted', true)
    await store.save()
  } catch (err) {
    console.error('保存法律同意状态失败', err)
  }
  try {
    await invoke('set_legal_mode', { active: false })
  } catch {
    // the window keeps its size; the page shows the views all the same
  }
  // A file offer that came while the gate showed is answered now.
  if (receiveRequests.value.length > 0) await openForReceive()
}

/** For tests: forget the open store handle. */
export function resetLegalStore() {
  legalStorePromise = null
}
