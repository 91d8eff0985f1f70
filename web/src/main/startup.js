// The main page's start-up chain and its event subscriptions.
import { initLegal } from './legal.js'
import { loadConfig, refreshPairedMobiles, startMonitor } from './state.js'

let unlisteners = []

export async function setupListeners() {}

export function teardownListeners() {
  const offs = unlisteners
  unlisteners = []
  offs.forEach((off) => off())
}

export async function runStartupChain() {
  await initLegal()
  await loadConfig()
  await setupListeners()
  await refreshPairedMobiles()
  await startMonitor()
}
