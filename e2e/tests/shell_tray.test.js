// One launch without WebDriver, beside an XEmbed tray (trayer): the tray
// icon of the program is there, its menu opens on a right click, a close
// from the window manager (Alt+F4) puts `main` away and the item "显示窗口"
// brings it back, and the item "退出" ends the program with exit code 0.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'

import { findWindow, x } from '../lib/program.js'
import { end, geometry, shot, spawnProgram, startTray, waitFor, windowsNamed } from '../lib/shell-x11.js'
import { GENEROUS_MS } from '../lib/wait.js'

describe('tray', () => {
  let tray
  let program
  let icon

  before(async () => {
    // The tray first: the program looks for one when it starts.
    tray = await startTray()
    assert.ok(tray.panel, 'trayer is up')
    program = await spawnProgram({ files: { 'legal.json': { accepted: true } } })
    assert.ok(await waitFor(() => findWindow('Pelno', program.child.pid)), `the window main: ${program.stderr()}`)
  })
  after(async () => {
    await program?.close()
    await end(tray?.child)
  })

  it('puts an icon named "Pelno" into the tray', async () => {
    const embedded = () => {
      const tree = x('xwininfo', '-tree', '-id', tray.panel)
      return windowsNamed('Pelno', program.child.pid).find((id) =>
        tree.includes(`0x${Number(id).toString(16)} "Pelno"`),
      )
    }
    icon = await waitFor(embedded)
    assert.ok(icon, x('xwininfo', '-tree', '-id', tray.panel))
    const g = geometry(icon)
    assert.ok(g.viewable && g.w > 0 && g.w <= 48 && g.h > 0 && g.h <= 48, JSON.stringify(g))
  })

  // Opens the tray menu with a right click on the icon; its window.
  async function openMenu() {
    const g = geometry(icon)
    const before = new Set(windowsNamed('pelno-desktop', program.child.pid).filter((id) => geometry(id)?.viewable))
    x('xdotool', 'mousemove', String(g.x + Math.floor(g.w / 2)), String(g.y + Math.floor(g.h / 2)), 'click', '3')
    // The menu: a new shown window of the program, its two items one above the other.
    const menu = await waitFor(() =>
      windowsNamed('pelno-desktop', program.child.pid).find(
        (id) => !before.has(id) && geometry(id)?.viewable && geometry(id).h > 20,
      ),
    )
    assert.ok(menu, 'the tray menu opened')
    return menu
  }

  // The window that has the focus, for a failure's message.
  function activeWindow() {
    try {
      return x('xdotool', 'getactivewindow').trim()
    } catch {
      return 'none'
    }
  }

  it('puts main away on a close from the window manager, and "显示窗口" brings it back', async () => {
    // `main`, not the tray icon (named "Pelno" too): the 380 x 96 bar.
    const main = windowsNamed('Pelno', program.child.pid).find((id) => geometry(id)?.w === 380)
    assert.ok(geometry(main)?.viewable, `main shows: ${JSON.stringify(geometry(main))}`)
    x('xdotool', 'windowactivate', '--sync', String(main))
    x('xdotool', 'key', '--clearmodifiers', 'alt+F4')
    assert.ok(
      await waitFor(() => geometry(main)?.viewable === false),
      `main is put away: ${JSON.stringify(geometry(main))}; active window ${activeWindow()}; the program said: ${program.stderr()}`,
    )
    assert.ok(program.child.exitCode === null, 'the program still runs')
    assert.ok(windowsNamed('Pelno', program.child.pid).includes(main), 'the same window, kept')
    const m = geometry(await openMenu())
    // "显示窗口" fills the upper half.
    x('xdotool', 'mousemove', String(m.x + Math.floor(m.w / 2)), String(m.y + Math.floor(m.h / 4)), 'click', '1')
    assert.ok(await waitFor(() => geometry(main)?.viewable), `main shows again: ${JSON.stringify(geometry(main))}`)
    shot('shell-tray-shown-after-close')
  })

  it('ends the program with exit code 0 from the menu item "退出"', async () => {
    const menu = await openMenu()
    const m = geometry(menu)
    shot('shell-tray-menu')
    // "显示窗口" fills the upper half, "退出" the lower one.
    x('xdotool', 'mousemove', String(m.x + Math.floor(m.w / 2)), String(m.y + Math.floor((m.h * 3) / 4)), 'click', '1')
    const exit = await Promise.race([
      program.exited,
      new Promise((r) => setTimeout(() => r('still running'), GENEROUS_MS).unref()),
    ])
    assert.deepEqual(exit, { code: 0, signal: null })
  })
})
