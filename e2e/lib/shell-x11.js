// X11 helpers of the shell groups: window geometry as the X server sees it,
// bounded polling, screen pixels and screenshots, a window that records the
// clicks it gets (xev), an XEmbed tray (trayer) and the program started
// without WebDriver (to see its exit code). Every process started here is
// ended by its PID through `end()`.
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { setTimeout as sleep } from 'node:timers/promises'

import { alive, binary, copyEnv, fadedOut, freePort, x } from './program.js'
import { waitFor } from './wait.js'

export { waitFor }

// The position and size of an X window, and whether it is on the screen
// (mapped and not made fully transparent).
export function geometry(id) {
  let info
  try {
    info = x('xwininfo', '-id', String(id))
  } catch {
    return null
  }
  const n = (k) => Number(new RegExp(`${k}:\\s+(-?\\d+)`).exec(info)[1])
  return {
    x: n('Absolute upper-left X'),
    y: n('Absolute upper-left Y'),
    w: n('Width'),
    h: n('Height'),
    viewable: /Map State: IsViewable/.test(info) && !fadedOut(id),
  }
}

export const sameRect = (g, want) =>
  Boolean(g) && ['x', 'y', 'w', 'h'].every((k) => want[k] === undefined || g[k] === want[k])

// The windows of process `pid` titled exactly `title` (mapped or not).
export function windowsNamed(title, pid) {
  try {
    return x('xdotool', 'search', '--all', '--pid', String(pid), '--name', `^${title}$`).split('\n').filter(Boolean)
  } catch {
    return []
  }
}

// The tooltip windows of process `pid` on the screen now: "id x,y" each.
export function tooltipsShown(pid) {
  let ids
  try {
    ids = x('xdotool', 'search', '--all', '--onlyvisible', '--pid', String(pid))
  } catch {
    return []
  }
  return ids
    .split('\n')
    .filter(Boolean)
    .filter((id) => {
      try {
        return /_NET_WM_WINDOW_TYPE_TOOLTIP/.test(x('xprop', '-id', id, '_NET_WM_WINDOW_TYPE'))
      } catch {
        return false // gone meanwhile
      }
    })
    .map((id) => {
      const g = geometry(id)
      return g?.viewable ? `${id} ${g.x},${g.y}` : null
    })
    .filter(Boolean)
}

// The colour of one screen pixel as "#rrggbb".
export function pixel(px, py) {
  const out = x('import', '-window', 'root', '-crop', `1x1+${px}+${py}`, '+repage', 'txt:-')
  const hex = /#([0-9A-Fa-f]{6})/.exec(out)
  return hex ? `#${hex[1].toLowerCase()}` : out
}

// A screenshot of the whole screen into $PELNO_E2E_SHOTS (nothing without it).
export function shot(name) {
  const dir = process.env.PELNO_E2E_SHOTS
  if (!dir) return
  fs.mkdirSync(dir, { recursive: true })
  x('import', '-window', 'root', path.join(dir, `${name}.png`))
}

// Ends a child by its PID: TERM, then KILL after a bounded wait.
export async function end(child) {
  const pid = child?.pid
  if (!pid || child.exitCode !== null || child.signalCode !== null) return
  try {
    process.kill(pid, 'SIGTERM')
  } catch {
    return
  }
  for (let i = 0; i < 50 && alive(pid) && child.exitCode === null; i++) await sleep(50)
  if (alive(pid) && child.exitCode === null)
    try {
      process.kill(pid, 'SIGKILL')
    } catch {
      /* gone */
    }
}

// An xev window at the given place that records the button presses it gets.
export async function clickRecorder({ x: wx, y: wy, w, h }) {
  const child = spawn(
    'stdbuf',
    ['-oL', 'xev', '-name', 'pelno-e2e-beneath', '-geometry', `${w}x${h}+${wx}+${wy}`, '-event', 'button'],
    { stdio: ['ignore', 'pipe', 'ignore'] },
  )
  let out = ''
  child.stdout.on('data', (d) => {
    out += d
  })
  const id = await waitFor(() => /Outer window is (0x[0-9a-f]+)/.exec(out)?.[1])
  await waitFor(() => geometry(id)?.viewable)
  return { child, id, presses: () => (out.match(/ButtonPress event/g) ?? []).length }
}

// trayer, the XEmbed tray of the test session, at the bottom right.
export async function startTray() {
  const child = spawn(
    'trayer',
    ['--edge', 'bottom', '--align', 'right', '--widthtype', 'request', '--height', '24', '--transparent', 'false'],
    { stdio: 'ignore' },
  )
  const panel = await waitFor(() => {
    try {
      return x('xdotool', 'search', '--class', '^trayer$')
        .split('\n')
        .filter(Boolean)
        .find((id) => geometry(id)?.viewable)
    } catch {
      return null
    }
  })
  return { child, panel }
}

// The program started directly (no automation), with its own data and temp
// folders; `exited` resolves to {code, signal}.
export async function spawnProgram({ config = {}, files = {} } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pelno-e2e-'))
  const dataDir = path.join(root, 'data', 'com.pelno.desktop')
  fs.mkdirSync(dataDir, { recursive: true })
  fs.mkdirSync(path.join(root, 'tmp'), { recursive: true })
  const port = await freePort()
  fs.writeFileSync(
    path.join(dataDir, 'config.json'),
    JSON.stringify({
      local_port: port,
      file_port: port,
      pair_code: '246810',
      auto_play: false,
      file_save_dir: path.join(root, 'received'),
      ...config,
    }),
  )
  for (const [name, value] of Object.entries(files)) fs.writeFileSync(path.join(dataDir, name), JSON.stringify(value))
  const child = spawn(binary, [], {
    env: copyEnv(root),
    stdio: ['ignore', 'ignore', 'pipe'],
  })
  let stderr = ''
  child.stderr.on('data', (d) => {
    stderr += d
  })
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })))
  return {
    child,
    exited,
    root,
    stderr: () => stderr,
    async close() {
      await end(child)
      if (!process.env.PELNO_E2E_KEEP) fs.rmSync(root, { recursive: true, force: true })
    },
  }
}
