// One launch: the forms of `main` as the window manager sees them. A real
// pointer drag docks the bar at the left edge; the bubble goes to the side
// with room and lets clicks through to the window beneath; the panel and
// the consent layout take their sizes. The corners of each form show the
// desktop behind them (transparency, not black). Screenshots of each form
// land in $PELNO_E2E_SHOTS when it is set.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'

import { Program, findWindow, x } from '../lib/program.js'
import {
  clickRecorder,
  end,
  geometry,
  pixel,
  sameRect,
  shot,
  tooltipsShown,
  waitFor,
  windowsNamed,
} from '../lib/shell-x11.js'
import { holds, onScreen as shownAt } from '../lib/shell-wm.js'
import { animationsOver, waitUntil } from '../lib/wait.js'

const SCREEN = { w: 1280, h: 800 }
const DESKTOP_SPOT = [SCREEN.w - 5, 5] // no window ever covers it here

describe('shell placement', () => {
  let p
  let main
  let desktop

  const mainAt = (want) => waitFor(() => sameRect(geometry(main), want) && geometry(main))
  // Each test puts main where it needs it: a bar at (x, y), undocked.
  const barAt = async (bx, by) => {
    assert.deepEqual(await p.invoke('unsnap'), { ok: null })
    assert.deepEqual(await p.invoke('set_legal_mode', { active: false }), { ok: null })
    assert.deepEqual(await p.invoke('toggle_panel', { expanded: false }), { ok: null })
    assert.deepEqual(await p.invoke('plugin:window|set_position', { value: { Physical: { x: bx, y: by } } }), {
      ok: null,
    })
    await waitUntil(() => mainAt({ x: bx, y: by, w: 380, h: 96 }), {
      what: `main as a bar at ${bx},${by}`,
      seen: () => geometry(main),
    })
    await waitUntil(() => onScreen('.bar'), { what: 'the page shows the bar' })
  }
  // Main docked at the nearer, left edge (edge 1), its top at `by`.
  const dockedLeft = async (by) => {
    await barAt(120, by)
    assert.deepEqual(await p.invoke('collapse_or_snap', { toSnap: true }), { ok: null })
    await waitUntil(() => mainAt({ x: 0, y: by, w: 72, h: 96 }), {
      what: 'main docked at the left edge',
      seen: () => geometry(main),
    })
  }
  // A rectangle of an element of the main page, in screen coordinates.
  const onScreen = (selector) => shownAt(p, main, selector)
  const centre = (r) => [String(Math.round(r.x + r.w / 2)), String(Math.round(r.y + r.h / 2))]
  const clickOn = async (selector) => {
    const r = await waitFor(() => onScreen(selector))
    assert.ok(r, `${selector} on the page`)
    x('xdotool', 'mousemove', ...centre(r), 'click', '1')
  }
  // What the bubble page shows: its root's classes and the title.
  const bubblePage = async () => {
    const home = await p.session.windowHandle()
    try {
      for (const h of await p.session.windowHandles()) {
        await p.session.switchToWindow(h)
        if ((await p.session.currentUrl()).endsWith('/popup.html'))
          return await p.session.execute(`const r = document.querySelector('.popup-root');
            return { classes: [...r.classList].sort(), title: r.querySelector('.popup-title').textContent };`)
      }
      return null
    } finally {
      await p.session.switchToWindow(home)
    }
  }
  const popupWindow = () => waitFor(() => windowsNamed('Pelno 通知', p.pid).find((id) => geometry(id)?.viewable))
  const transparentAt = (px, py) => {
    const seen = pixel(px, py)
    assert.notEqual(seen, '#000000', `black at ${px},${py}`)
    assert.equal(seen, desktop, `the desktop shows through at ${px},${py}`)
  }

  before(async () => {
    p = await Program.launch({
      files: { 'legal.json': { accepted: true } },
    })
    main = await waitFor(() => findWindow('Pelno', p.pid))
    assert.ok(main, 'the window main')
    assert.ok(await waitFor(() => onScreen('.bar')), 'the bar is drawn')
    await p.recordEvents()
    // The page's drag_window calls and how each ended.
    await p.session.execute(`
      const handler = window.webkit.messageHandlers.pelno;
      const post = handler.postMessage.bind(handler);
      window.__e2eDrags = [];
      window.__e2ePress = [];
      document.addEventListener('mousedown', (e) => window.__e2ePress.push([e.button, e.clientX, e.clientY, e.target.className]), true);
      handler.postMessage = (m) => {
        const r = post(m);
        if (m && m.cmd === 'drag_window') {
          const d = { answer: null };
          window.__e2eDrags.push(d);
          r.then(() => { d.answer = 'ok'; }, (e) => { d.answer = 'err: ' + e; });
        }
        return r;
      };`)
    desktop = pixel(...DESKTOP_SPOT)
  })
  after(async () => {
    await p?.close()
  })

  it('shows the bar with rounded, see-through corners', async () => {
    assert.ok(await mainAt({ x: 480, y: 200, w: 380, h: 96 }))
    await animationsOver(p.session) // the bar's slide-in
    shot('shell-bar')
    transparentAt(481, 201)
    transparentAt(480 + 378, 200 + 94)
  })

  it('docks main as the tab at the left edge after a real pointer drag, and tells the page', async () => {
    await barAt(480, 200)
    // Only what this drag brings counts (barAt's unsnap tells "snapped" too).
    await p.session.execute('window.__e2eDrags.length = 0; window.__e2ePress.length = 0; window.__e2eEvents.length = 0')
    const bar = await onScreen('.bar')
    // The bar's own padding, left of the ball: a press there starts the drag.
    const from = [Math.round(bar.x + 6), Math.round(bar.y + bar.h / 2)]
    const g = geometry(main)
    const to = [20 + (from[0] - g.x), 300 + (from[1] - g.y)]
    x('xdotool', 'mousemove', String(from[0]), String(from[1]))
    x('xdotool', 'mousedown', '1')
    try {
      // The page asks for the drag on the press, and the window manager
      // follows the pointer only from its grab on: on a busy machine that
      // may be well after the press. So the pointer moves on only once the
      // page's call was answered and, step by step, once the window
      // followed the step before.
      let drags
      let press
      await waitUntil(
        async () => {
          drags = await p.session.execute('return window.__e2eDrags')
          press = await p.session.execute('return window.__e2ePress')
          return drags.some((c) => c.answer)
        },
        {
          what: "the page's drag_window call to be answered",
          // Which window holds the pointer: a press that never reaches the
          // page went to another window (or frame) at that spot.
          seen: () => ({ drags, press, from, g: geometry(main), main, under: x('xdotool', 'getmouselocation') }),
        },
      )
      assert.deepEqual(
        drags.map((c) => c.answer),
        ['ok'],
      )
      for (let i = 1; i < 8; i++) {
        const px = Math.round(from[0] + ((to[0] - from[0]) * i) / 8)
        const py = Math.round(from[1] + ((to[1] - from[1]) * i) / 8)
        const want = { x: g.x + px - from[0], y: g.y + py - from[1] }
        // A motion sent before the grab is lost; sending it again (one
        // pixel aside and back) gives the window manager one it sees.
        await waitUntil(
          () => {
            x('xdotool', 'mousemove', String(px + 1), String(py), 'mousemove', String(px), String(py))
            return sameRect(geometry(main), want)
          },
          { what: `main to follow the pointer to ${JSON.stringify(want)}`, seen: () => geometry(main), every: 100 },
        )
      }
      // The last step, near the edge: the window follows it (the grab is
      // known to be there) and docks once the pointer rests.
      x('xdotool', 'mousemove', String(to[0]), String(to[1]))
    } finally {
      x('xdotool', 'mouseup', '1')
    }
    const docked = await mainAt({ x: 0, y: 300, w: 72, h: 96 })
    assert.ok(docked, `docked at the left edge: ${JSON.stringify(geometry(main))}`)
    assert.equal(await p.waitForEvent('snapped'), true)
    assert.equal(await p.waitForEvent('snap-edge'), 1)
    assert.ok(await waitFor(() => onScreen('.grip')), 'the page shows the docked ball')
    await animationsOver(p.session)
    shot('shell-tab')
    transparentAt(1, 301)
  })

  it('puts the bubble right of a main at the left edge, and lets a click through to the window beneath', async () => {
    await dockedLeft(300)
    const beneath = await clickRecorder({ x: 60, y: 250, w: 420, h: 220 })
    try {
      const spot = [300, 370]
      const b = geometry(beneath.id)
      assert.ok(spot[0] > b.x && spot[0] < b.x + b.w && spot[1] > b.y && spot[1] < b.y + b.h, JSON.stringify(b))
      // Docked left (edge 1): the bubble to the right, 10 px off, level with the tab.
      assert.deepEqual(await p.invoke('show_popup', { title: '左边的主窗口', message: '气泡在右边' }), { ok: 1 })
      const popup = await popupWindow()
      assert.ok(popup, 'the bubble window is shown')
      assert.ok(sameRect(geometry(popup), { x: 82, y: 304, w: 300, h: 88 }), JSON.stringify(geometry(popup)))
      const page = await waitFor(async () => {
        const s = await bubblePage()
        return s?.classes.includes('show') && s
      })
      assert.deepEqual(page, { classes: ['on-right', 'popup-root', 'show'], title: '左边的主窗口' })
      await animationsOver(p.session) // the slide-in
      shot('shell-bubble-right-of-tab')
      const before = beneath.presses()
      x('xdotool', 'mousemove', ...spot.map(String), 'click', '1')
      assert.ok(await waitFor(() => beneath.presses() > before), 'the window beneath got the click')
    } finally {
      await end(beneath.child)
      assert.deepEqual(await p.invoke('hide_popup'), { ok: null })
    }
  })

  it('puts the bubble left of a main near the right edge', async () => {
    await barAt(850, 300)
    // Right gap 50: no docking. Centre right of the monitor's: the bubble goes left.
    assert.deepEqual(await p.invoke('show_popup', { title: '右边的主窗口', message: '气泡在左边' }), { ok: 0 })
    const popup = await popupWindow()
    assert.ok(sameRect(geometry(popup), { x: 540, y: 304, w: 300, h: 88 }), JSON.stringify(geometry(popup)))
    const page = await waitFor(async () => {
      const s = await bubblePage()
      return s?.title === '右边的主窗口' && s
    })
    assert.deepEqual(page.classes, ['on-left', 'popup-root', 'show'])
    await animationsOver(p.session)
    shot('shell-bubble-left-of-bar')
    transparentAt(541, 305)
    assert.ok(sameRect(geometry(main), { x: 850, y: 300, w: 380, h: 96 }), 'main stays a bar')
    assert.deepEqual(await p.invoke('hide_popup'), { ok: null })
    assert.ok(await waitFor(() => !geometry(popup)?.viewable), 'the bubble is hidden')
  })

  it('opens the panel from the bar and closes it again', async () => {
    await barAt(850, 300)
    // Clicked as the pointer comes onto it: the page learns of the button's
    // title after the click.
    await clickOn('button[title="展开"]')
    assert.ok(await mainAt({ x: 850, y: 300, w: 380, h: 500 }), JSON.stringify(geometry(main)))
    assert.ok(await waitFor(() => onScreen('.panel')), 'the page shows the panel')
    // No tooltip of the bar's button over the panel: time passes for GTK's
    // hover delay (500 ms) and the title's late arrival.
    const stray = await holds(main, () => tooltipsShown(p.pid).length === 0, 1500)
    assert.equal(stray, null, `a tooltip over the panel: ${tooltipsShown(p.pid)}`)
    await animationsOver(p.session)
    shot('shell-panel')
    // Once the pointer moves, the title under it shows again.
    const [px, py] = x('xdotool', 'getmouselocation', '--shell')
      .match(/[XY]=(\d+)/g)
      .map((kv) => Number(kv.slice(2)))
    x('xdotool', 'mousemove', String(px - 1), String(py))
    assert.ok(await waitFor(() => tooltipsShown(p.pid).length > 0), 'a tooltip after the pointer moved')
    transparentAt(851, 301)
    await clickOn('button[title="收起为悬浮条"]')
    assert.ok(await mainAt({ x: 850, y: 300, w: 380, h: 96 }), JSON.stringify(geometry(main)))
  })

  it('centres the 440x540 consent layout and gives the bar back where it began', async () => {
    await barAt(850, 300)
    assert.deepEqual(await p.invoke('set_legal_mode', { active: true }), { ok: null })
    const centred = { x: (SCREEN.w - 440) / 2, y: (SCREEN.h - 540) / 2 }
    assert.ok(await mainAt({ ...centred, w: 440, h: 540 }), JSON.stringify(geometry(main)))
    assert.deepEqual(await p.invoke('set_legal_mode', { active: false }), { ok: null })
    assert.ok(await mainAt({ ...centred, w: 380, h: 96 }), JSON.stringify(geometry(main)))
  })
})
