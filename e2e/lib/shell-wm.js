// Helpers of the window-manager shell groups: a virtual X session of the
// group's own (another screen size), a phone's file offer, window-manager
// moves, and the forms of `main` read from the X server.
import { spawn } from 'node:child_process'
import http from 'node:http'
import path from 'node:path'
import { setTimeout as sleep } from 'node:timers/promises'

import assert from 'node:assert/strict'

import { Program, findWindow, freePort, x } from './program.js'
import { end, geometry, waitFor } from './shell-x11.js'
import { GENEROUS_MS } from './wait.js'

const here = import.meta.dirname ?? path.dirname(new URL(import.meta.url).pathname)
const SESSION = path.resolve(here, '../../scripts/xvfb-session')

// A session of its own with a screen of w x h on a display number the X
// server picks free at run time; the group's process then uses it (DISPLAY
// and the session bus). `compositor: false` leaves the compositing manager
// out. `close()` ends it by its PID.
export async function ownScreen(w, h, { compositor = true } = {}) {
  const child = spawn(
    SESSION,
    [
      '--screen',
      `${w}x${h}`,
      ...(compositor ? [] : ['--no-compositor']),
      '--',
      'bash',
      '-c',
      'echo "SESSION=$DISPLAY BUS=$DBUS_SESSION_BUS_ADDRESS"; exec sleep infinity',
    ],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  )
  let out = ''
  child.stdout.on('data', (d) => {
    out += d
  })
  child.stderr.on('data', (d) => {
    out += d
  })
  const seen = await waitFor(
    () => /SESSION=(\S+) BUS=(\S*)\n/.exec(out) ?? (child.exitCode !== null ? false : null),
    30000,
  )
  if (!seen) {
    await end(child)
    throw new Error(`no X session of ${w}x${h}: ${out}`)
  }
  const [, display, bus] = seen
  const saved = { DISPLAY: process.env.DISPLAY, DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS }
  process.env.DISPLAY = display
  process.env.DBUS_SESSION_BUS_ADDRESS = bus
  return {
    display,
    async close() {
      Object.assign(process.env, saved)
      // The session script ends everything it started when it is stopped.
      await end(child)
    },
  }
}

// The program (file offers asked, not taken) on a session of its own with a
// screen of `size`, once its bar is drawn; `scale` is its GDK_SCALE,
// `compositor` as for ownScreen(). `close()` ends the program, then the
// session.
export async function launchOnOwnScreen(size, scale = 1, { compositor = true } = {}) {
  const screen = await ownScreen(size.w, size.h, { compositor })
  let p
  try {
    const env = { PELNO_E2E_DISCOVERY_PORT: '0', ...(scale === 1 ? {} : { GDK_SCALE: String(scale) }) }
    p = await Program.launch({ port: await freePort(), config: { auto_accept_files: false }, env })
    const main = await waitFor(() => findWindow('Pelno', p.pid))
    assert.ok(main, 'the window main')
    assert.ok(await waitFor(() => onScreen(p, main, '.bar', scale)), 'the bar is drawn')
    return {
      p,
      main,
      async close() {
        await p.close()
        await screen.close()
      },
    }
  } catch (err) {
    await p?.close()
    await screen.close()
    throw err
  }
}

// A phone's file offer; resolves to {status, body} once the desktop answers.
export function offer(p, filename = 'report.pdf', size = 2048) {
  const body = JSON.stringify({ filename, size })
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: '127.0.0.1',
        port: p.localPort,
        path: '/request-upload',
        method: 'POST',
        headers: {
          'content-type': 'application/json',
          'content-length': Buffer.byteLength(body),
          'x-pair-code': p.pairCode,
        },
      },
      (res) => {
        let text = ''
        res.on('data', (d) => {
          text += d
        })
        res.on('end', () => resolve({ status: res.statusCode, body: text }))
      },
    )
    req.on('error', reject)
    req.end(body)
  })
}

// The window manager moves the window (as a keyboard move would).
export function wmMove(id, wx, wy) {
  x('xdotool', 'windowmove', String(id), String(wx), String(wy))
}

// An Alt-drag of the window: the window manager's own move with the pointer.
export async function altDrag(id, [fx, fy], [tx, ty], steps = 8) {
  x('xdotool', 'mousemove', String(fx), String(fy))
  x('xdotool', 'keydown', 'alt')
  try {
    x('xdotool', 'mousedown', '1')
    try {
      for (let i = 1; i <= steps; i++) {
        x(
          'xdotool',
          'mousemove',
          String(Math.round(fx + ((tx - fx) * i) / steps)),
          String(Math.round(fy + ((ty - fy) * i) / steps)),
        )
        await sleep(20) // a person's pace: the window manager sees each motion
      }
    } finally {
      x('xdotool', 'mouseup', '1')
    }
  } finally {
    x('xdotool', 'keyup', 'alt')
  }
}

// Waits until the window has exactly this rectangle (every key given);
// the last geometry seen either way.
export async function settleAt(id, want, ms = GENEROUS_MS) {
  let last = null
  const ok = await waitFor(() => {
    last = geometry(id)
    return last && ['x', 'y', 'w', 'h'].every((k) => want[k] === undefined || last[k] === want[k])
  }, ms)
  return { ok: Boolean(ok), last }
}

// Holds while `pred(geometry)` stays true for `ms`; the first geometry that
// broke it, or null.
export async function holds(id, pred, ms) {
  const endAt = Date.now() + ms
  while (Date.now() < endAt) {
    const g = geometry(id)
    if (!pred(g)) return g ?? { gone: true }
    await sleep(50)
  }
  return null
}

export const within = (g, screen) =>
  Boolean(g) && g.x >= 0 && g.y >= 0 && g.x + g.w <= screen.w && g.y + g.h <= screen.h
export const overlaps = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h

// Where the element `selector` of the page in `p` stands on the screen, in
// the X server's pixels (page pixels times `scale`), or null while it is not
// drawn there. Right after a resize the X server already shows the window's
// new size while the page is still laid out for the old one (the page hears
// of it later): until the page's viewport is the window's size and the
// element's centre lies in it, a click at that centre would miss it.
export async function onScreen(p, id, selector, scale = 1) {
  const r = await p.session.execute(
    `const b = document.querySelector(arguments[0])?.getBoundingClientRect();
    return b && b.width > 0 ? [b.left, b.top, b.width, b.height, innerWidth, innerHeight] : null;`,
    selector,
  )
  if (!r) return null
  const [left, top, width, height, viewW, viewH] = r
  const g = geometry(id)
  if (!g || Math.round(viewW * scale) !== g.w || Math.round(viewH * scale) !== g.h) return null
  const [cx, cy] = [left + width / 2, top + height / 2]
  if (cx < 0 || cy < 0 || cx >= viewW || cy >= viewH) return null
  return { x: g.x + scale * left, y: g.y + scale * top, w: scale * width, h: scale * height }
}

// Asserts that the window settles at `want` ({x, y, w, h}); returns what
// the X server shows.
export async function assertAt(id, want, what) {
  const { ok, last } = await settleAt(id, want)
  assert.ok(ok, `${what}: want ${JSON.stringify(want)}, last seen ${JSON.stringify(last)}`)
  return last
}

// A real click in the middle of a rectangle of the screen.
export function clickAt(r) {
  x('xdotool', 'mousemove', String(Math.round(r.x + r.w / 2)), String(Math.round(r.y + r.h / 2)), 'click', '1')
}

// Brings `main` of the program in `p` back to the plain bar (no bubble, not
// docked, not expanded) at (bx, by), the bar being 380 x 96 page pixels
// times `scale`.
export async function barAt(p, main, bx, by, scale = 1) {
  await p.invoke('hide_popup')
  assert.deepEqual(await p.invoke('unsnap'), { ok: null })
  assert.deepEqual(await p.invoke('collapse_or_snap', { toSnap: false }), { ok: null })
  wmMove(main, bx, by)
  await assertAt(main, { x: bx, y: by, w: 380 * scale, h: 96 * scale }, 'the bar')
  await sleep(400) // the docking check of that move (300 ms, silent when it leaves the bar) has run
}
