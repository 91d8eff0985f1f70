// Common set-up of the main page tests: a fresh mock bridge and fresh page state.
import { vi } from 'vitest'
import { createMockBridge } from './mock-bridge.js'
import { resetState } from '../../src/main/state.js'
import { resetNotices } from '../../src/main/notices.js'
import { setupListeners, teardownListeners } from '../../src/main/startup.js'
import { resetNotificationPermission, resetShownPercent } from '../../src/main/messages.js'
import { stopPlayback } from '../../src/main/playback.js'

/** Answers the start-up commands the way a running program does. */
export const PROGRAM_ANSWERS = {
  get_config: { keywords_enabled: true, pair_code: '123456', volume: 80 },
  get_lan_info: {
    ip: '192.168.1.20',
    port: 18765,
    mode: 'local',
    server: 'http://192.168.1.20:18765',
    connect_string: 'PELNO|local|http://192.168.1.20:18765|123456',
    pair_code: '123456',
    listening: true,
    service_error: '',
  },
  get_paired_mobiles: [],
  get_transfer_history: [],
  start_monitor: null,
}

export function freshPage(answers = {}) {
  resetState()
  resetNotices()
  teardownListeners()
  resetNotificationPermission()
  resetShownPercent()
  stopPlayback()
  return createMockBridge({ ...PROGRAM_ANSWERS, ...answers })
}

/**
 * A fresh page under fake timers, quiet console and the program's event
 * listeners set up, as the page is once it has started: { bridge, log }.
 */
export async function openListeningPage() {
  vi.useFakeTimers()
  const bridge = freshPage()
  const log = quietConsole()
  await setupListeners()
  return { bridge, log }
}

/** Ends what openListeningPage opened. */
export function closeListeningPage(bridge) {
  bridge.restore()
  vi.useRealTimers()
}

/** Lets queued promise callbacks run (with fake timers too). */
export async function flush(rounds = 10) {
  for (let i = 0; i < rounds; i++) await Promise.resolve()
}

/** A command answer that never comes. */
export const never = () => new Promise(() => {})

export function quietConsole() {
  return {
    warn: vi.spyOn(console, 'warn').mockImplementation(() => {}),
    error: vi.spyOn(console, 'error').mockImplementation(() => {}),
  }
}
