// One launch at scale 2 (GDK_SCALE=2) on a 1600x1200 screen of the group's
// own, 800x600 logical: a file offer while docked at the right edge, the
// panel from a tab in the top-left corner, and the bubble beside the bar.
// Geometry is read from the X server, in physical pixels.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'

import { geometry, shot, waitFor, windowsNamed } from '../lib/shell-x11.js'
import { animationsOver } from '../lib/wait.js'
import {
  assertAt,
  barAt as plainBarAt,
  clickAt as click,
  holds,
  offer,
  onScreen as shownAt,
  overlaps,
  launchOnOwnScreen,
  settleAt,
  within,
  wmMove,
} from '../lib/shell-wm.js'

const SCREEN = { w: 1600, h: 1200 }

describe('shell at scale 2', () => {
  let group
  let p
  let main

  const onScreen = (selector) => shownAt(p, main, selector, 2)
  const at = (want, what) => assertAt(main, want, what)
  const barAt = (bx, by) => plainBarAt(p, main, bx, by, 2)

  before(async () => {
    group = await launchOnOwnScreen(SCREEN, 2)
    ;({ p, main } = group)
  })
  after(() => group?.close())

  it('a file offer while docked at the right edge opens the panel wholly on screen until it is answered', async () => {
    await barAt(400, 400)
    wmMove(main, SCREEN.w - 760 - 20, 400)
    await at({ x: SCREEN.w - 144, y: 400, w: 144, h: 192 }, 'docked at the right edge')
    const answer = offer(p, 'scale2.pdf')
    const panel = await at({ x: SCREEN.w - 760, y: 200, w: 760, h: 1000 }, 'the panel for the offer')
    assert.ok(within(panel, SCREEN))
    const broke = await holds(main, (g) => g && g.w === 760 && g.h === 1000 && g.x === panel.x && g.y === panel.y, 2500)
    assert.equal(broke, null, `the panel changed: ${JSON.stringify(broke)}`)
    shot('scale2-offer-docked-right')
    const accept = await waitFor(() => onScreen('.card .accept'))
    assert.ok(accept, 'the dialog shows')
    click(accept)
    assert.equal((await answer).status, 200)
  })

  it('a tab docked in the top-left corner opens its panel, and the panel stays open', async () => {
    await barAt(400, 400)
    wmMove(main, 20, 20)
    await at({ x: 0, y: 0, w: 144, h: 192 }, 'docked in the corner')
    click(await waitFor(() => onScreen('.dock [aria-label="展开面板"]')))
    const panel = await at({ x: 60, y: 0, w: 760, h: 1000 }, 'the panel from the corner')
    const broke = await holds(main, (g) => g && g.w === 760 && g.h === 1000 && g.x === panel.x && g.y === 0, 2500)
    assert.equal(broke, null, `the panel closed itself: ${JSON.stringify(broke)}`)
    shot('scale2-panel-from-corner')
  })

  it('puts the bubble beside the bar without covering it', async () => {
    await barAt(600, 200)
    assert.deepEqual(await p.invoke('show_popup', { title: '二倍缩放', message: '气泡' }), { ok: 0 })
    const popup = await waitFor(() => windowsNamed('Pelno 通知', p.pid).find((id) => geometry(id)?.viewable))
    assert.ok(popup, 'the bubble shows')
    // Left has 600 px, right 240: the bubble (600 + 20 px gap) goes left, the gap dropped.
    const { ok, last } = await settleAt(popup, { x: 0, y: 208, w: 600, h: 176 })
    assert.ok(ok, `bubble: last seen ${JSON.stringify(last)}`)
    assert.ok(!overlaps(last, geometry(main)), 'the bubble does not cover main')
    await animationsOver(p.session)
    shot('scale2-bubble')
    await p.invoke('hide_popup')
  })

  it('puts the bubble below the bar when neither side has room for it', async () => {
    await barAt(420, 200)
    assert.deepEqual(await p.invoke('show_popup', { title: '二倍缩放', message: '两侧都放不下' }), { ok: 0 })
    const popup = await waitFor(() => windowsNamed('Pelno 通知', p.pid).find((id) => geometry(id)?.viewable))
    assert.ok(popup, 'the bubble shows')
    // 420 px on either side, the bubble 600: below the bar, 20 px apart.
    const { ok, last } = await settleAt(popup, { x: 420, y: 200 + 192 + 20, w: 600, h: 176 })
    assert.ok(ok, `bubble: last seen ${JSON.stringify(last)}`)
    assert.ok(within(last, SCREEN), `on screen: ${JSON.stringify(last)}`)
    assert.ok(!overlaps(last, geometry(main)), 'the bubble does not cover main')
    await animationsOver(p.session)
    shot('scale2-bubble-below')
    await p.invoke('hide_popup')
  })
})
