// After the window changes its form (bar, panel, docked ball, consent) a
// button of the new form may stand where the pressed one stood: the second
// click of a double click would land on it (the panel's "退出" where the
// bar's "展开" was). The presses and clicks of a double click (a click
// count of 2 or more) that arrive within the double-click time after a form
// change are swallowed before they reach any button. A single click, also a
// quick one, goes through.

/** At least the desktop's double-click time (GTK's default is 400 ms). */
export const DOUBLE_CLICK_MS = 500

const GUARDED = ['mousedown', 'mouseup', 'click', 'dblclick']

let now = () => performance.now()
let changedAt = -Infinity

/** For tests: the clock the guard reads (nothing: the page's own). */
export function setGuardClock(clock) {
  now = clock || (() => performance.now())
  changedAt = -Infinity
}

export function noteFormChange() {
  changedAt = now()
}

export function swallowsInput() {
  return now() - changedAt < DOUBLE_CLICK_MS
}

/** Installs the guard on `target` (capture phase); returns its removal. */
export function installClickGuard(target = window) {
  const handler = (e) => {
    if (!(e.detail >= 2) || !swallowsInput()) return
    e.stopPropagation()
    e.preventDefault()
  }
  for (const type of GUARDED) target.addEventListener(type, handler, true)
  return () => {
    for (const type of GUARDED) target.removeEventListener(type, handler, true)
  }
}
