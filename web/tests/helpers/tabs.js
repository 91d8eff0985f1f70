// Shared set-up of the tab tests: fake timers, the mock bridge and every
// piece of page-wide state back to its load-time value.
import { vi, expect } from 'vitest'
import { nextTick } from 'vue'
import { createMockBridge } from './mock-bridge.js'
import { resetState } from '../../src/main/state.js'
import { resetNotices } from '../../src/main/notices.js'
import { resetUpdateState } from '../../src/main/update.js'
import { resetLegalStore } from '../../src/main/legal.js'
import { resetSettingsSnapshot } from '../../src/main/settings.js'

export function setUpTabs(answers = {}) {
  vi.useFakeTimers()
  vi.setSystemTime(new Date(2026, 6, 15, 10, 30, 0))
  resetState()
  resetNotices()
  resetUpdateState()
  resetLegalStore()
  resetSettingsSnapshot()
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  return createMockBridge(answers)
}

export function tearDownTabs(bridge) {
  const vueWarnings = console.warn.mock.calls.filter((args) => String(args[0]).includes('[Vue warn]'))
  bridge.restore()
  resetNotices()
  vi.useRealTimers()
  expect(vueWarnings.map((args) => String(args[0]))).toEqual([])
}

/** Lets every pending promise and view update run (timers stay put). */
export async function settle(rounds = 40) {
  for (let i = 0; i < rounds; i++) {
    await Promise.resolve()
    await nextTick()
  }
}

/** The (title, message) pairs shown in the bubble so far. */
export function bubbles(bridge) {
  return bridge.callsOf('show_popup').map((c) => [c.args.title, c.args.message])
}

/** Shows every queued notice: each one stays 3000 ms. */
export async function drainNotices() {
  for (let i = 0; i < 8; i++) {
    await vi.advanceTimersByTimeAsync(3000)
  }
}

/** A deferred answer for a command: resolve or reject it later. */
export function deferred() {
  let resolve
  let reject
  const promise = new Promise((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}
