// One launch on the 1280x800 session: `main` under the window manager's own
// moves (xdotool windowmove, Alt-drag), file offers while docked at each
// edge, the panel from a tab in the corner and near the bottom, a double
// click on "展开", and the windows' icon. Geometry is read from the X server;
// screenshots of each case land in $PELNO_E2E_SHOTS when it is set.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { setTimeout as sleep } from 'node:timers/promises'

import { Program, findWindow, freePort, x } from '../lib/program.js'
import { geometry, pixel, shot, waitFor, windowsNamed } from '../lib/shell-x11.js'
import { altDrag, assertAt, holds, offer, onScreen as shownAt, within, wmMove } from '../lib/shell-wm.js'
import { animationsOver } from '../lib/wait.js'

const SCREEN = { w: 1280, h: 800 }

describe('shell under the window manager', () => {
  let p
  let main
  let desktop // the colour of the bare desktop

  const onScreen = (selector) => shownAt(p, main, selector)
  const centre = (r) => [String(Math.round(r.x + r.w / 2)), String(Math.round(r.y + r.h / 2))]
  const clickOn = async (selector, ...more) => {
    const r = await waitFor(() => onScreen(selector))
    assert.ok(r, `${selector} on the page`)
    x('xdotool', 'mousemove', ...centre(r), 'click', ...more, '1')
    x('xdotool', 'mousemove', '1270', '790') // away: no hover of the click in the screenshots and the next case
  }
  const at = (want, what) => assertAt(main, want, what)
  const events = () => p.session.execute('return (window.__e2eEvents || []).map(([n, j]) => [n, JSON.parse(j)])')
  const clearEvents = () => p.session.execute('window.__e2eEvents && (window.__e2eEvents.length = 0)')
  const popupWindow = () => waitFor(() => windowsNamed('Pelno 通知', p.pid).find((id) => geometry(id)?.viewable))
  // A bubble run whose snap suppression has passed: the first bubble's 4 s
  // are cut short by set_legal_mode(false), which clears any suppression
  // and sets the bar's size again (the bar is what `main` is here).
  const bubbleRunPastSuppression = async (title) => {
    assert.ok((await p.invoke('show_popup', { title, message: '窗口管理器移动' })).ok !== undefined)
    const popup = await popupWindow()
    assert.ok(popup, 'the bubble shows')
    assert.deepEqual(await p.invoke('set_legal_mode', { active: false }), { ok: null })
    return popup
  }
  // Back to the bar in the middle of the screen, with no bubble.
  const barInTheMiddle = async () => {
    await p.invoke('hide_popup')
    // An offer an earlier case left unanswered: refused, so its dialog goes.
    await waitFor(() =>
      p.session.execute(`document.querySelector('.card .reject')?.click();
      return !document.querySelector('.card .reject');`),
    )
    wmMove(main, 450, 300)
    // The bar whatever the form: unsnap tells the page `snapped` false, the
    // collapse `expanded` false.
    assert.deepEqual(await p.invoke('unsnap'), { ok: null })
    assert.deepEqual(await p.invoke('collapse_or_snap', { toSnap: false }), { ok: null })
    assert.ok(await waitFor(() => onScreen('.bar')), 'the page shows the bar')
    wmMove(main, 450, 300)
    await at({ x: 450, y: 300, w: 380, h: 96 }, 'the bar in the middle')
    // The docking check runs 300 ms after the last move and says nothing
    // when it leaves the bar where it is: time passes so that it has run.
    await sleep(400)
    await clearEvents()
  }

  before(async () => {
    p = await Program.launch({
      port: await freePort(),
      config: { auto_accept_files: false },
      env: { PELNO_E2E_DISCOVERY_PORT: '0' },
    })
    main = await waitFor(() => findWindow('Pelno', p.pid))
    assert.ok(main, 'the window main')
    assert.ok(await waitFor(() => onScreen('.bar')), 'the bar is drawn')
    await p.recordEvents()
    desktop = pixel(SCREEN.w - 5, SCREEN.h - 5)
  })
  after(async () => {
    await p?.close()
  })

  for (const how of ['xdotool windowmove', 'Alt-drag']) {
    it(`a ${how} during a bubble takes the bubble down and gives the bar back its size`, async () => {
      await barInTheMiddle()
      const popup = await bubbleRunPastSuppression(how)
      if (how === 'Alt-drag') await altDrag(main, [460, 340], [520, 400])
      else wmMove(main, 510, 360)
      const moved = await waitFor(() => geometry(main)?.x > 450 && geometry(main))
      assert.ok(moved, `moved: ${JSON.stringify(geometry(main))}`)
      // The bubble cancel shrinks main to the tab; the size guard brings the bar back.
      const g = await at({ x: moved.x, y: moved.y, w: 380, h: 96 }, 'the bar after the move')
      assert.ok(
        (await events()).some(([n]) => n === 'popup-cancel'),
        'popup-cancel was sent',
      )
      // The page fades the bubble's box out (the window itself stays, clear).
      const b = geometry(popup)
      const spot = [b.x + b.w / 2, b.y + b.h / 2].map(Math.round)
      assert.ok(
        await waitFor(() => pixel(...spot) === desktop),
        `the bubble is gone from the screen: ${pixel(...spot)}`,
      )
      assert.ok(await waitFor(() => onScreen('.bar')), 'the page shows the bar')
      const bar = await onScreen('.bar')
      assert.ok(bar.w > 300, `the page's bar spans the window: ${JSON.stringify(bar)}`)
      assert.equal(await holds(main, (h) => h?.w === 380 && h?.h === 96, 800), null, 'the bar keeps its size')
      shot(`wm-move-${how === 'Alt-drag' ? 'alt-drag' : 'windowmove'}`)
      assert.deepEqual(geometry(main), g)
    })
  }

  const edges = [
    {
      edge: 'right',
      drop: [SCREEN.w - 380 - 10, 300],
      tab: { x: SCREEN.w - 72, y: 300 },
      panel: { x: SCREEN.w - 380, y: 300 },
      code: 2,
    },
    { edge: 'left', drop: [10, 300], tab: { x: 0, y: 300 }, panel: { x: 0, y: 300 }, code: 1 },
    { edge: 'top', drop: [450, 10], tab: { x: 450, y: 0 }, panel: { x: 450, y: 0 }, code: 3 },
  ]
  for (const c of edges) {
    it(`a file offer while docked at the ${c.edge} edge opens the panel on screen until it is answered`, async () => {
      await barInTheMiddle()
      wmMove(main, ...c.drop)
      await at({ ...c.tab, w: 72, h: 96 }, `docked at the ${c.edge} edge`)
      assert.equal(await p.waitForEvent('snap-edge'), c.code)
      const answer = offer(p, `${c.edge}.pdf`)
      const panel = await at({ ...c.panel, w: 380, h: 500 }, 'the panel for the offer')
      assert.ok(within(panel, SCREEN), `wholly on screen: ${JSON.stringify(panel)}`)
      // From here on: the docking's own move has a check of its own follow
      // 300 ms later, which docks the tab again where it stands when it runs
      // before the offer has come.
      await clearEvents()
      // It stays the panel past every suppression and docking check.
      const broke = await holds(
        main,
        (g) => g && g.w === 380 && g.h === 500 && g.x === panel.x && g.y === panel.y,
        2500,
      )
      assert.equal(broke, null, `the panel changed: ${JSON.stringify(broke)}`)
      const seen = await events()
      assert.ok(!seen.some(([n, v]) => n === 'snapped' && v === true), `not docked again: ${JSON.stringify(seen)}`)
      shot(`wm-offer-docked-${c.edge}`)
      await clickOn('.card .accept')
      const reply = await answer
      assert.equal(reply.status, 200, JSON.stringify(reply))
    })
  }

  for (const how of ['xdotool windowmove', 'Alt-drag']) {
    it(`a tab that a ${how} takes off its edge becomes the bar where it rests, and opens its panel there`, async () => {
      await barInTheMiddle()
      wmMove(main, 10, 300)
      await at({ x: 0, y: 300, w: 72, h: 96 }, 'docked at the left edge')
      assert.ok(await waitFor(() => onScreen('.dock')), 'the page shows the docked ball')
      await sleep(400) // the check after the tab's own move has docked it again, in place
      await clearEvents()
      if (how === 'Alt-drag') await altDrag(main, [36, 348], [536, 348])
      else wmMove(main, 500, 300)
      const bar = await at({ x: 500, y: 300, w: 380, h: 96 }, 'the bar where the tab came to rest')
      assert.ok(await waitFor(() => onScreen('.bar')), 'the page shows the bar')
      const broke = await holds(main, (g) => g && g.w === 380 && g.h === 96 && g.x === bar.x && g.y === bar.y, 1500)
      assert.equal(broke, null, `the bar changed: ${JSON.stringify(broke)}`)
      assert.deepEqual(
        (await events()).filter(([n]) => n === 'snapped'),
        [['snapped', false]],
      )
      shot(`wm-undocked-${how === 'Alt-drag' ? 'alt-drag' : 'windowmove'}`)
      await clickOn('button[title="展开"]')
      await at({ x: 500, y: 300, w: 380, h: 500 }, 'the panel where the bar stands')
      assert.ok(await waitFor(() => onScreen('.panel')), 'the page shows the panel')
    })
  }

  it('a file offer after a close from the window manager (Alt+F4) opens the panel on screen', async () => {
    await barInTheMiddle()
    x('xdotool', 'windowactivate', '--sync', String(main))
    x('xdotool', 'key', '--clearmodifiers', 'alt+F4')
    assert.ok(
      await waitFor(() => geometry(main)?.viewable === false),
      `main is put away: ${JSON.stringify(geometry(main))}`,
    )
    assert.ok(p.alive(), 'the program still runs')
    const answer = offer(p, 'closed.pdf')
    const panel = await at({ x: 450, y: 300, w: 380, h: 500 }, 'the panel for the offer')
    assert.ok(await waitFor(() => geometry(main)?.viewable, 5000), 'main shows again')
    assert.ok(within(panel, SCREEN), `wholly on screen: ${JSON.stringify(panel)}`)
    assert.ok(await waitFor(() => onScreen('.card .accept'), 5000), 'the offer dialog shows')
    await animationsOver(p.session) // the dialog's slide-in
    shot('wm-offer-after-close')
    await clickOn('.card .accept')
    assert.equal((await answer).status, 200)
  })

  it('a tab docked in the top-left corner opens its panel on the top edge, and the panel stays open', async () => {
    await barInTheMiddle()
    wmMove(main, 10, 10)
    await at({ x: 0, y: 0, w: 72, h: 96 }, 'docked in the corner')
    await clearEvents()
    await clickOn('.dock [aria-label="展开面板"]')
    const panel = await at({ x: 60, y: 0, w: 380, h: 500 }, 'the panel from the corner')
    const broke = await holds(main, (g) => g && g.w === 380 && g.h === 500 && g.x === panel.x && g.y === 0, 2500)
    assert.equal(broke, null, `the panel closed itself: ${JSON.stringify(broke)}`)
    assert.ok(await onScreen('.panel'), 'the page shows the panel')
    shot('wm-panel-from-corner')
  })

  it('near the bottom the panel opens wholly on screen at its own size, the bubble left showing', async () => {
    await barInTheMiddle()
    wmMove(main, 450, 650)
    await at({ x: 450, y: 650, w: 380, h: 96 }, 'the bar near the bottom')
    await sleep(400) // the silent docking check of that move has run
    const popup = await bubbleRunPastSuppression('底部展开')
    await clearEvents()
    await clickOn('button[title="展开"]')
    const panel = await at({ x: 450, y: SCREEN.h - 500, w: 380, h: 500 }, 'the panel near the bottom')
    const broke = await holds(main, (g) => g && g.w === 380 && g.h === 500 && g.y === panel.y, 1500)
    assert.equal(broke, null, `the panel changed: ${JSON.stringify(broke)}`)
    assert.ok(geometry(popup)?.viewable, 'the bubble still shows')
    assert.ok(!(await events()).some(([n]) => n === 'popup-cancel'), 'no popup-cancel')
    shot('wm-panel-near-bottom')
    await p.invoke('hide_popup')
  })

  it('a double click on "展开" opens the panel and does not quit', async () => {
    await barInTheMiddle()
    await clickOn('button[title="展开"]', '--repeat', '2', '--delay', '120')
    await at({ x: 450, y: 300, w: 380, h: 500 }, 'the panel')
    await sleep(600) // time for a quit that must not come
    assert.ok(p.alive(), 'the program still runs')
    assert.ok(await onScreen('.panel'), 'the page shows the panel')
    shot('wm-double-click-expand')
  })

  it('the windows carry the bell as their icon', async () => {
    // As plain numbers: width, height, then one ARGB value a pixel.
    const icon = (id) => x('xprop', '-id', String(id), '-f', '_NET_WM_ICON', '32c', ' = $0+', '_NET_WM_ICON')
    const out = icon(main)
    const nums = out
      .slice(out.indexOf('=') + 1)
      .split(',')
      .map((s) => Number(s.trim()))
    assert.deepEqual(nums.slice(0, 2), [32, 32], out.slice(0, 200))
    const px = nums.slice(2, 2 + 32 * 32)
    assert.equal(px.length, 32 * 32)
    const rgb = (v) => [(v >>> 16) & 255, (v >>> 8) & 255, v & 255]
    assert.ok(
      px.every((v) => v >>> 24 === 255),
      'every pixel opaque',
    )
    const [r, g, b] = rgb(px[0])
    assert.ok(r > 200 && g > 170 && b < 160, `warm yellow square: ${[r, g, b]}`)
    assert.ok(
      px.some((v) => {
        const [pr, pg, pb] = rgb(v)
        return pr > 200 && pg > 60 && pg < 170 && pb < 90
      }),
      'an orange bell',
    )
    for (const popup of windowsNamed('Pelno 通知', p.pid))
      assert.ok(icon(popup).includes('= 32, 32,'), 'the bubble too')
  })
})
