// One launch: what reaches the screen, sampled from the X server's picture
// of the root window (as composited). Each bubble shows its own notice from
// its first frame on the screen (never the previous one, never blank for
// long), the first bubble after start included; after the bar opens into
// the panel and closes again, the new form's picture settles within a
// fraction of a second. Screenshots land in $PELNO_E2E_SHOTS when it is set.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { after, before, describe, it } from 'node:test'

import { Program, findWindow, x } from '../lib/program.js'
import { geometry, pixel, sameRect, shot, waitFor, windowsNamed } from '../lib/shell-x11.js'
import { GENEROUS_MS, waitUntil } from '../lib/wait.js'
import { postMessage } from '../lib/pages-speech.js'
import { onScreen as shownAt } from '../lib/shell-wm.js'

// Generous against the goal of 0.3 s: one screen sample takes a while here.
const SETTLE_MS = 800

// The screen's pixels inside a rectangle, as raw RGB bytes.
function grab({ x: gx, y: gy, w, h }) {
  return execFileSync(
    'import',
    ['-window', 'root', '-crop', `${w}x${h}+${gx}+${gy}`, '+repage', '-depth', '8', 'rgb:-'],
    { maxBuffer: 64 << 20 },
  )
}

// Share of the pixels that are the same in two samples (0 when sizes differ).
function sameShare(a, b) {
  if (!a || !b || a.length !== b.length || a.length === 0) return 0
  let same = 0
  for (let i = 0; i < a.length; i += 3) same += a[i] === b[i] && a[i + 1] === b[i + 1] && a[i + 2] === b[i + 2]
  return same / (a.length / 3)
}

// Share of the pixels that differ from the colour `hex` ("#rrggbb").
function paintedShare(buf, hex) {
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16))
  let n = 0
  for (let i = 0; i < buf.length; i += 3) n += !(buf[i] === r && buf[i + 1] === g && buf[i + 2] === b)
  return n / (buf.length / 3)
}

// Samples `rect` for `ms` from now: [{at, px}] with `at` in ms.
async function samples(rect, ms) {
  const t0 = Date.now()
  const out = []
  while (Date.now() - t0 < ms) out.push({ at: Date.now() - t0, px: grab(rect) })
  return out
}

// When the picture became the settled one (the last sample) and stayed so.
function settledAt(seen) {
  const last = seen.at(-1).px
  let at = seen.at(-1).at
  for (let i = seen.length - 1; i >= 0 && sameShare(seen[i].px, last) > 0.99; i--) at = seen[i].at
  return at
}

describe('shell pictures', () => {
  let p
  let main
  let desktop

  before(async () => {
    p = await Program.launch({
      port: Number(process.env.PELNO_WEBDRIVER_PORT ?? 4491) + 4,
      config: { keywords_enabled: false }, // every message makes a bubble
      files: { 'legal.json': { accepted: true } },
    })
    main = await waitFor(() => findWindow('Pelno', p.pid))
    assert.ok(main, 'the window main')
    assert.ok(
      await waitFor(() =>
        p.session.execute(`return document.querySelector('.status-text')?.textContent
      .includes('已连接')`),
      ),
      'the services run',
    )
    desktop = pixel(1275, 5) // no window ever covers it here
  })
  after(async () => {
    await p?.close()
  })

  // Whether the bubble page has heard of the last hiding: its root no
  // longer shows (no bubble page yet: nothing to hear).
  const bubblePageHidden = async () => {
    const home = await p.session.windowHandle()
    try {
      for (const h of await p.session.windowHandles()) {
        await p.session.switchToWindow(h)
        if ((await p.session.currentUrl()).endsWith('/popup.html'))
          return await p.session.execute(`return !document.querySelector('.popup-root').classList.contains('show')`)
      }
      return true
    } finally {
      await p.session.switchToWindow(home)
    }
  }

  it('shows each bubble with its own notice from its first frame on the screen', async () => {
    const bubbleOnScreen = () =>
      windowsNamed('Pelno 通知', p.pid)
        .map(geometry)
        .find((g) => g?.viewable)
    // Texts of clearly different widths, so that two notices never share a picture.
    const texts = ['你好', '这是一条比较长的第二条通知，用来撑宽气泡', '第三条：中等长度']
    let previous = null
    for (let i = 1; i <= texts.length; i++) {
      assert.ok(await waitFor(() => !bubbleOnScreen()), 'the last bubble has gone')
      // The shell tells the bubble page of the hiding 200 ms after it hid the
      // window; a notice posted before that would be taken down by it.
      await waitUntil(bubblePageHidden, { what: 'the bubble page told of the hiding' })
      const sent = Date.now()
      assert.equal(await postMessage(p, { title: `联系人 ${i}`, message: texts[i - 1] }), 200)
      const g = await waitFor(bubbleOnScreen, GENEROUS_MS, 5)
      assert.ok(g, `bubble ${i} comes on the screen`)
      const shownAfter = Date.now() - sent
      const seen = await samples(g, 1500)
      const stale = previous ? seen.filter((s) => sameShare(s.px, previous) > 0.995) : []
      assert.equal(stale.length, 0, `bubble ${i} showed the previous notice for ${stale.map((s) => s.at)} ms`)
      const painted = seen.find((s) => paintedShare(s.px, desktop) > 0.05)
      assert.ok(
        painted && painted.at <= SETTLE_MS,
        `bubble ${i} painted ${painted?.at} ms after it came on the screen (${shownAfter} ms after the post)`,
      )
      assert.ok(settledAt(seen) <= SETTLE_MS, `bubble ${i}'s picture settled only after ${settledAt(seen)} ms`)
      previous = seen.at(-1).px
      shot(`shell-pictures-bubble-${i}`)
    }
  })

  it('puts the panel and then the bar on the screen right after each form change', async () => {
    const bar = geometry(main)
    const onScreen = async (selector) => {
      const r = await shownAt(p, main, selector)
      return r && [String(Math.round(r.x + r.w / 2)), String(Math.round(r.y + r.h / 2))]
    }
    for (const [button, want, name] of [
      ['button[title="展开"]', { w: 380, h: 500 }, 'panel'],
      ['button[title="收起为悬浮条"]', { w: 380, h: 96 }, 'bar'],
    ]) {
      const at = await waitFor(() => onScreen(button))
      assert.ok(at, `${button} on the page`)
      x('xdotool', 'mousemove', ...at, 'click', '1', 'mousemove', '640', '790')
      const g = await waitFor(() => sameRect(geometry(main), { x: bar.x, ...want }) && geometry(main), GENEROUS_MS, 5)
      assert.ok(g, `the ${name} form: ${JSON.stringify(geometry(main))}`)
      const seen = await samples(g, 2000)
      const settled = settledAt(seen)
      assert.ok(paintedShare(seen.at(-1).px, desktop) > 0.5, `the ${name} is drawn`)
      assert.ok(settled <= SETTLE_MS, `the ${name}'s picture settled only ${settled} ms after the resize`)
      shot(`shell-pictures-${name}`)
    }
  })
})
