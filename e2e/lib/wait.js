// The one way the end-to-end tests wait: poll a condition until it holds,
// with a deadline generous enough for a loaded two-core machine, and fail
// showing what was last seen. A fixed sleep is never a wait.
import { setTimeout as sleep } from 'node:timers/promises'

// The deadline of a wait that is expected to end well before it.
export const GENEROUS_MS = 30000

const show = (v) => {
  if (typeof v === 'string') return v
  try {
    return JSON.stringify(v)
  } catch {
    return String(v)
  }
}

// Polls `fn` (which may be async) every `every` ms until it returns a truthy
// value, which is returned. After `ms` it throws an error naming `what` and
// the last value seen (or the last error `fn` threw), or what `seen()` tells
// when given (for a condition whose own answer says too little).
export async function waitUntil(fn, { ms = GENEROUS_MS, every = 50, what = 'the condition', seen } = {}) {
  const start = Date.now()
  let last
  let error
  for (;;) {
    // One more poll after the deadline, so that a slow poll cannot turn a
    // success into a failure.
    const final = Date.now() - start >= ms
    try {
      last = await fn()
      error = undefined
      if (last) return last
    } catch (e) {
      error = e
    }
    if (final) break
    await sleep(every)
  }
  let told = error ? `an error: ${error.message ?? error}` : show(last)
  if (seen) told = show(seen())
  throw new Error(`${what} did not hold within ${Date.now() - start} ms; last seen: ${told}`)
}

// The same, for a wait whose outcome the caller checks itself: returns the
// last value seen (falsy when the deadline passed) instead of throwing.
export async function waitFor(fn, ms = GENEROUS_MS, every = 50) {
  try {
    return await waitUntil(fn, { ms, every })
  } catch {
    return fn()
  }
}

// What runs in each page: the animations and transitions under way that
// run once (slide-ins, fades), in a page that shows (a hidden window's page
// may never be drawn on). Repeating ones, such as the ball's bounce for new
// messages or a pulsing ring, are left out.
const RUNNING_ANIMATIONS = `if (document.visibilityState !== 'visible') return [];
  return document.getAnimations()
    .filter((a) => (a.pending || a.playState === 'running') && a.effect?.getComputedTiming().iterations === 1)
    .map((a) => location.pathname + ': ' + (a.animationName || a.transitionProperty || 'an animation'));`

// Waits until no page of the WebDriver `session` runs an animation or a
// transition that runs once, so that the screen shows what the pages settle
// on (a slide-in, an entry animation); the session is left on the window it
// was on.
export async function animationsOver(session, { what = "the end of the pages' animations", ms = GENEROUS_MS } = {}) {
  const home = await session.windowHandle()
  let running = []
  try {
    await waitUntil(
      async () => {
        running = []
        for (const h of await session.windowHandles()) {
          await session.switchToWindow(h)
          running.push(...(await session.execute(RUNNING_ANIMATIONS)))
        }
        return running.length === 0
      },
      { what, ms, seen: () => running },
    )
  } finally {
    await session.switchToWindow(home)
  }
}
