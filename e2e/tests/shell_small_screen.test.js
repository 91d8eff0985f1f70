// One launch on an 800x600 screen of the group's own (scripts/xvfb-session
// --screen, on a free display number): the bubble beside the bar where one
// side or neither has room for it, and a file offer while docked at the
// right edge. Geometry is read from the X server.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'

import { geometry, shot, waitFor, windowsNamed } from '../lib/shell-x11.js'
import { animationsOver } from '../lib/wait.js'
import {
  assertAt,
  barAt as plainBarAt,
  clickAt,
  holds,
  offer,
  onScreen as shownAt,
  overlaps,
  launchOnOwnScreen,
  settleAt,
  within,
  wmMove,
} from '../lib/shell-wm.js'

const SCREEN = { w: 800, h: 600 }

describe('shell on an 800x600 screen', () => {
  let group
  let p
  let main

  const onScreen = (selector) => shownAt(p, main, selector)
  const at = (want, what) => assertAt(main, want, what)
  const barAt = (bx, by) => plainBarAt(p, main, bx, by)

  before(async () => {
    group = await launchOnOwnScreen(SCREEN)
    ;({ p, main } = group)
  })
  after(() => group?.close())

  const bubbles = [
    { name: 'room on neither side, more on the left', bar: [300, 100], bubble: { x: 0, y: 104 } },
    { name: 'room on neither side, more on the right', bar: [120, 200], bubble: { x: 500, y: 204 } },
    { name: 'room on the right', bar: [60, 300], bubble: { x: 450, y: 304 } },
    // Too little room on either side even without the gap: below the bar
    // in the upper half of the screen, above it in the lower half.
    { name: 'equal room on both sides, upper half', bar: [210, 100], bubble: { x: 210, y: 206 } },
    { name: 'more room on the right, lower half', bar: [150, 400], bubble: { x: 150, y: 302 } },
    { name: 'more room on the left, upper half', bar: [250, 100], bubble: { x: 330, y: 206 } },
  ]
  for (const c of bubbles) {
    it(`puts the bubble beside the bar without covering it: ${c.name}`, async () => {
      await barAt(...c.bar)
      const edge = await p.invoke('show_popup', { title: '小屏幕', message: c.name })
      assert.deepEqual(edge, { ok: 0 })
      const popup = await waitFor(() => windowsNamed('Pelno 通知', p.pid).find((id) => geometry(id)?.viewable))
      assert.ok(popup, 'the bubble shows')
      const { ok, last } = await settleAt(popup, { ...c.bubble, w: 300, h: 88 })
      assert.ok(ok, `bubble: want ${JSON.stringify(c.bubble)}, last seen ${JSON.stringify(last)}`)
      // The window manager leaves it there: never over main, wholly on screen.
      const moved = await holds(popup, (g) => g && g.x === c.bubble.x && g.y === c.bubble.y, 600)
      assert.equal(moved, null, `the bubble was moved: ${JSON.stringify(moved)}`)
      const m = geometry(main)
      assert.ok(!overlaps(last, m), `bubble ${JSON.stringify(last)} covers main ${JSON.stringify(m)}`)
      assert.ok(within(last, SCREEN), `on screen: ${JSON.stringify(last)}`)
      await animationsOver(p.session) // the slide-in
      shot(`small-bubble-${c.bar.join('-')}`)
    })
  }

  it('a file offer while docked at the right edge opens the panel wholly on screen until it is answered', async () => {
    await barAt(300, 300)
    wmMove(main, SCREEN.w - 380 - 10, 300)
    await at({ x: SCREEN.w - 72, y: 300, w: 72, h: 96 }, 'docked at the right edge')
    const answer = offer(p, 'small.pdf')
    const panel = await at({ x: SCREEN.w - 380, y: SCREEN.h - 500, w: 380, h: 500 }, 'the panel for the offer')
    const broke = await holds(main, (g) => g && g.w === 380 && g.h === 500 && g.x === panel.x && g.y === panel.y, 2500)
    assert.equal(broke, null, `the panel changed: ${JSON.stringify(broke)}`)
    shot('small-offer-docked-right')
    const accept = await waitFor(() => onScreen('.card .accept'))
    assert.ok(accept, 'the dialog shows')
    clickAt(accept)
    const reply = await answer
    assert.equal(reply.status, 200, JSON.stringify(reply))
  })
})
