// Real drags of files with the pointer (xdotool), from a small GTK window of
// the test session (tabs-drag-source.c, built here with the system's C
// compiler) onto a window of the program.
import { spawn, execFileSync } from 'node:child_process'
import path from 'node:path'
import { setTimeout as sleep } from 'node:timers/promises'

import { x } from './program.js'
import { GENEROUS_MS } from './wait.js'

const here = path.dirname(new URL(import.meta.url).pathname)

export function buildDragSource(dir) {
  const out = path.join(dir, 'tabs-drag-source')
  const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'gtk+-3.0'], { encoding: 'utf8' }).trim().split(/\s+/)
  execFileSync('cc', ['-O0', '-o', out, path.join(here, 'tabs-drag-source.c'), ...flags], { stdio: 'pipe' })
  return out
}

// Shows the source window at (left, top), 120x120, offering `files`.
export async function startDragSource(program, left, top, files) {
  const child = spawn(program, [String(left), String(top), ...files], { stdio: ['ignore', 'pipe', 'inherit'] })
  const ready = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), GENEROUS_MS)
    child.stdout.on('data', (d) => {
      if (String(d).includes('ready')) {
        clearTimeout(timer)
        resolve(true)
      }
    })
    child.on('exit', () => {
      clearTimeout(timer)
      resolve(false)
    })
  })
  if (!ready) {
    child.kill('SIGTERM')
    throw new Error('the drag source window did not come up')
  }
  return {
    pid: child.pid,
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve()
        child.on('exit', resolve)
        child.kill('SIGTERM')
      }),
  }
}

// Presses at `from`, moves in steps to `to` (the drop target sees the
// motions) and releases there, at a person's pace: the pauses are the
// point, a drag source and target that see every motion.
export async function drag(from, to, steps = 8) {
  x('xdotool', 'mousemove', String(from.x), String(from.y), 'mousedown', '1')
  await sleep(100)
  for (let i = 1; i <= steps; i++) {
    const px = Math.round(from.x + ((to.x - from.x) * i) / steps)
    const py = Math.round(from.y + ((to.y - from.y) * i) / steps)
    x('xdotool', 'mousemove', String(px), String(py))
    await sleep(60)
  }
  x('xdotool', 'mousemove', String(to.x + 2), String(to.y + 2))
  await sleep(100)
  x('xdotool', 'mouseup', '1')
}
