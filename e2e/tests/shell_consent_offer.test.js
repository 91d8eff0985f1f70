// One launch as on a first start (the consent card shows): a phone's file
// offer that arrives meanwhile leaves the centred 440x540 consent layout
// alone, and is shown in the panel once the user has accepted.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'

import { Program, findWindow, freePort, x } from '../lib/program.js'
import { shot, waitFor } from '../lib/shell-x11.js'
import { holds, offer, onScreen as shownAt, settleAt, within } from '../lib/shell-wm.js'

const SCREEN = { w: 1280, h: 800 }
const CONSENT = { x: (SCREEN.w - 440) / 2, y: (SCREEN.h - 540) / 2, w: 440, h: 540 }

describe('a file offer during the consent gate', () => {
  let p
  let main

  const onScreen = (selector) => shownAt(p, main, selector)
  const clickOn = async (selector) => {
    const r = await waitFor(() => onScreen(selector))
    assert.ok(r, `${selector} on the page`)
    x('xdotool', 'mousemove', String(Math.round(r.x + r.w / 2)), String(Math.round(r.y + r.h / 2)), 'click', '1')
  }

  before(async () => {
    p = await Program.launch({
      port: await freePort(),
      consent: false,
      config: { auto_accept_files: false },
      env: { PELNO_E2E_DISCOVERY_PORT: '0' },
    })
    main = await waitFor(() => findWindow('Pelno', p.pid))
    assert.ok(main, 'the window main')
  })
  after(async () => {
    await p?.close()
  })

  it('keeps the consent layout while the gate shows, then opens the panel with the dialog', async () => {
    const { ok, last } = await settleAt(main, CONSENT)
    assert.ok(ok, `the consent layout: ${JSON.stringify(last)}`)
    assert.ok(await waitFor(() => onScreen('.consent-card')), 'the consent card shows')
    const answer = offer(p, 'gate.pdf')
    const broke = await holds(main, (g) => g && ['x', 'y', 'w', 'h'].every((k) => g[k] === CONSENT[k]), 1500)
    assert.equal(broke, null, `the consent layout changed: ${JSON.stringify(broke)}`)
    shot('consent-offer-waiting')

    await clickOn('.agree-box')
    await clickOn('.c-btn.accept')
    const panel = await settleAt(main, { w: 380, h: 500 })
    assert.ok(panel.ok && within(panel.last, SCREEN), `the panel on screen: ${JSON.stringify(panel.last)}`)
    assert.ok(await waitFor(() => onScreen('.card .accept')), 'the offer dialog shows')
    shot('consent-offer-after-accept')
    await clickOn('.card .accept')
    assert.equal((await answer).status, 200)
  })
})
