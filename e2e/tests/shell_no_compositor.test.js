// One launch on a 1280x800 screen of the group's own without a compositing
// manager (scripts/xvfb-session --no-compositor), where a window's clear
// pixels would show black: the bar, the docked tab, the panel and the
// bubble show only what their pages draw, a drag during a bubble takes the
// bubble window down, and a compositor that comes and goes takes the shapes
// away and gives them back. Then the consent layout of a first start.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { after, before, describe, it } from 'node:test'
import { setTimeout as sleep } from 'node:timers/promises'

import { Program, findWindow, x } from '../lib/program.js'
import { end, geometry, pixel, shot, waitFor, windowsNamed } from '../lib/shell-x11.js'
import {
  assertAt,
  barAt as plainBarAt,
  clickAt,
  launchOnOwnScreen,
  onScreen as shownAt,
  wmMove,
} from '../lib/shell-wm.js'
import { animationsOver, waitUntil } from '../lib/wait.js'

const SCREEN = { w: 1280, h: 800 }

// The extents of a window's shape as xwininfo gives them ({w, h}), or null
// when the window has no shape of its own.
function boundingShape(id) {
  const m = /Window shape extents:\s+(\d+)x(\d+)/.exec(x('xwininfo', '-shape', '-id', String(id)))
  return m ? { w: Number(m[1]), h: Number(m[2]) } : null
}

describe('shell without a compositor', () => {
  let group
  let p
  let main
  let desktop // the colour of the bare desktop

  const onScreen = (selector) => shownAt(p, main, selector)
  const barAt = (bx, by) => plainBarAt(p, main, bx, by)
  const popupWindow = () => waitFor(() => windowsNamed('Pelno 通知', p.pid).find((id) => geometry(id)?.viewable))

  // Waits until every spot shows the bare desktop, and every `drawn` spot
  // something else that is not black either.
  async function showsOnly(what, clear, drawn) {
    let seen
    await waitUntil(
      () => {
        seen = {
          clear: clear.map((s) => [s, pixel(...s)]),
          drawn: drawn.map((s) => [s, pixel(...s)]),
        }
        return (
          seen.clear.every(([, c]) => c === desktop) && seen.drawn.every(([, c]) => c !== desktop && c !== '#000000')
        )
      },
      {
        what: `${what}: the desktop (${desktop}) around what the page draws, nothing black`,
        seen: () => {
          shot(`nocomp-failed-${what.replace(/\W+/g, '-')}`)
          return seen
        },
      },
    )
  }

  before(async () => {
    group = await launchOnOwnScreen(SCREEN, 1, { compositor: false })
    ;({ p, main } = group)
    await p.recordEvents()
    desktop = pixel(SCREEN.w - 5, SCREEN.h - 5)
  })
  after(() => group?.close())

  it('shows the bar without black corners or margins', async () => {
    await barAt(450, 300)
    const g = geometry(main)
    // The window's corner and its 6 px margin are clear, the bar inside drawn.
    await showsOnly(
      'the bar',
      [
        [g.x, g.y],
        [g.x + g.w - 1, g.y + g.h - 1],
        [g.x + 190, g.y + 2],
        [g.x + 8, g.y + 8],
      ],
      [[g.x + 190, g.y + 48]],
    )
    await animationsOver(p.session)
    shot('nocomp-bar')
  })

  it('shows the docked tab without black around the ball', async () => {
    await barAt(450, 300)
    wmMove(main, 10, 300)
    await assertAt(main, { x: 0, y: 300, w: 72, h: 96 }, 'docked at the left edge')
    const ball = await waitFor(() => onScreen('.dock .ball'), 5000)
    assert.ok(ball, 'the page shows the ball')
    await showsOnly(
      'the tab',
      [
        [0, 300],
        [71, 300],
        [0, 395],
        [71, 395],
      ],
      // The ball's middle and the top of its disc.
      [
        [Math.round(ball.x + ball.w / 2), Math.round(ball.y + ball.h / 2)],
        [Math.round(ball.x + ball.w / 2), Math.round(ball.y + 3)],
      ],
    )
    await animationsOver(p.session)
    shot('nocomp-tab')
  })

  it('shows the panel without black corners', async () => {
    await barAt(450, 200)
    const expand = await waitFor(() => onScreen('button[title="展开"]'), 5000)
    assert.ok(expand, 'the bar shows "展开"')
    clickAt(expand)
    x('xdotool', 'mousemove', '1270', '790') // away: no tooltip in the screenshot
    const g = await assertAt(main, { x: 450, y: 200, w: 380, h: 500 }, 'the panel')
    assert.ok(await waitFor(() => onScreen('.panel'), 5000), 'the page shows the panel')
    await showsOnly(
      'the panel',
      [
        [g.x, g.y],
        [g.x + g.w - 1, g.y],
        [g.x + g.w - 1, g.y + g.h - 1],
        [g.x + 3, g.y + 250],
      ],
      [[g.x + 190, g.y + 250]],
    )
    await animationsOver(p.session)
    shot('nocomp-panel')
  })

  it('shows the bubble without its black margin, and a drag during it takes the bubble window down', async () => {
    await barAt(450, 300)
    assert.deepEqual(await p.invoke('show_popup', { title: '无合成器', message: '短' }), { ok: 0 })
    const popup = await popupWindow()
    assert.ok(popup, 'the bubble shows')
    const b = await assertAt(popup, { x: 450 + 380 + 10, y: 304, w: 300, h: 88 }, 'the bubble right of the bar')
    // A short notice: the box lies at the window's left edge, far narrower
    // than the window; the rest of the window is clear.
    await showsOnly(
      'the bubble',
      [
        [b.x + b.w - 2, b.y + b.h / 2],
        [b.x + 1, b.y + 1],
        [b.x + 200, b.y + 44],
      ],
      [[b.x + 30, b.y + 44]],
    )
    await animationsOver(p.session)
    shot('nocomp-bubble')

    // A real press on the bar's padding starts the page's drag.
    const bar = await onScreen('.bar')
    const from = [Math.round(bar.x + 6), Math.round(bar.y + bar.h / 2)]
    x('xdotool', 'mousemove', String(from[0]), String(from[1]), 'mousedown', '1')
    try {
      assert.equal(await p.waitForEvent('popup-cancel'), null, 'popup-cancel was sent')
      for (let i = 1; i <= 4; i++) {
        x('xdotool', 'mousemove', String(from[0] + 10 * i), String(from[1] + 10 * i))
        await sleep(30) // a person's pace: the page sees each motion
      }
    } finally {
      x('xdotool', 'mouseup', '1')
    }
    assert.ok(
      await waitFor(() => geometry(popup)?.viewable === false, 5000),
      `the bubble window is taken down: ${JSON.stringify(geometry(popup))}`,
    )
    await showsOnly('where the bubble was', [[b.x + 30, b.y + 44]], [])
    shot('nocomp-drag-during-bubble')
    await p.invoke('hide_popup')
  })

  it('drops the shapes while a compositor runs and takes them up again when it goes', async () => {
    await barAt(450, 300)
    await waitUntil(() => boundingShape(main)?.w === 368, {
      what: 'the bar shaped to the page (368 px wide)',
      seen: () => boundingShape(main),
    })
    const compositor = spawn('xcompmgr', [], { stdio: 'ignore' })
    try {
      await waitUntil(() => boundingShape(main) === null, {
        what: 'no shape under the compositor',
        seen: () => boundingShape(main),
      })
      // The bubble hides by fading under a compositor (mapped, clear).
      await p.invoke('show_popup', { title: '合成器', message: '来了又走' })
      const popup = await popupWindow()
      assert.ok(popup, 'the bubble shows')
      await p.invoke('hide_popup')
      assert.ok(await waitFor(() => geometry(popup)?.viewable === false, 5000), 'the bubble is hidden')
      shot('nocomp-with-compositor')
      await end(compositor)
      await waitUntil(() => boundingShape(main)?.w === 368, {
        what: 'the bar shaped again once the compositor is gone',
        seen: () => boundingShape(main),
      })
      // The faded bubble is unmapped: a clear window would show black now.
      const mapped = () => /IsViewable/.test(x('xwininfo', '-id', String(popup)))
      assert.ok(await waitFor(() => !mapped(), 5000), 'the hidden bubble is unmapped')
      const g = geometry(main)
      await showsOnly('the bar after the compositor left', [[g.x, g.y]], [[g.x + 190, g.y + 48]])
    } finally {
      await end(compositor)
    }
  })

  it('shows the consent layout of a first start without black around the card', async () => {
    const first = await Program.launch({ consent: false, env: { PELNO_E2E_DISCOVERY_PORT: '0' } })
    try {
      const win = await waitFor(() => findWindow('Pelno', first.pid), 10000)
      assert.ok(win, 'the window main of the first start')
      const g = await assertAt(
        win,
        { x: Math.round((SCREEN.w - 440) / 2), y: Math.round((SCREEN.h - 540) / 2), w: 440, h: 540 },
        'the consent layout',
      )
      await showsOnly(
        'the consent layout',
        [
          [g.x + 1, g.y + 1],
          [g.x + g.w - 2, g.y + g.h - 2],
          [g.x + 10, g.y + g.h / 2],
        ],
        [[g.x + g.w / 2, g.y + g.h / 2]],
      )
      await animationsOver(first.session)
      shot('nocomp-consent')
    } finally {
      await first.close()
    }
  })
})
