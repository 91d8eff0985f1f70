// A stand-in for the cloud speech service on loopback, the clips it answers,
// and small helpers to act on the program's windows as a person would.
import http from 'node:http'

import { fadedOut, findWindow, shotsDir, x } from './program.js'
import { GENEROUS_MS, animationsOver, waitFor } from './wait.js'

// A mono 16-bit PCM WAV of `seconds` of a quiet 440 Hz tone.
export function wavClip(seconds, rate = 8000) {
  const samples = Math.round(seconds * rate)
  const buf = Buffer.alloc(44 + samples * 2)
  buf.write('RIFF', 0)
  buf.writeUInt32LE(36 + samples * 2, 4)
  buf.write('WAVE', 8)
  buf.write('fmt ', 12)
  buf.writeUInt32LE(16, 16)
  buf.writeUInt16LE(1, 20) // PCM
  buf.writeUInt16LE(1, 22) // mono
  buf.writeUInt32LE(rate, 24)
  buf.writeUInt32LE(rate * 2, 28)
  buf.writeUInt16LE(2, 32)
  buf.writeUInt16LE(16, 34)
  buf.write('data', 36)
  buf.writeUInt32LE(samples * 2, 40)
  for (let i = 0; i < samples; i++)
    buf.writeInt16LE(Math.round(3000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2)
  return buf
}

// The speech service: every request is recorded ({at, path, headers, body});
// `reply(request)` chooses the answer ({status, type, body}); by default
// (`clipReply`) a WAV clip of `clipSeconds`.
export async function startSpeechService({ clipSeconds = 0.6 } = {}) {
  const clip = wavClip(clipSeconds)
  const svc = {
    requests: [],
    clipReply: () => ({ status: 200, type: 'audio/wav', body: clip }),
  }
  svc.reply = svc.clipReply
  svc.server = http.createServer((req, res) => {
    const chunks = []
    req.on('data', (c) => chunks.push(c))
    req.on('end', () => {
      const entry = {
        at: Date.now(),
        path: req.url,
        headers: req.headers,
        body: Buffer.concat(chunks).toString('utf8'),
      }
      try {
        entry.json = JSON.parse(entry.body)
      } catch {
        /* kept as text */
      }
      svc.requests.push(entry)
      const { status, type, body } = svc.reply(entry)
      res.writeHead(status, { 'content-type': type, 'content-length': body.length })
      res.end(body)
    })
  })
  await new Promise((r) => svc.server.listen(0, '127.0.0.1', r))
  svc.url = `http://127.0.0.1:${svc.server.address().port}`
  // The spoken text of request `i` (the assistant's part).
  svc.spoken = (i) => svc.requests[i]?.json?.messages?.[1]?.content
  // Waits until `n` requests have come (or `ms` pass); true when they have.
  svc.waitFor = async (n, ms = GENEROUS_MS) => Boolean(await waitFor(() => svc.requests.length >= n, ms, 20))
  svc.close = () =>
    new Promise((r) => {
      svc.server.closeAllConnections?.()
      svc.server.close(() => r())
    })
  return svc
}

// Posts a phone's message to the program; resolves to the HTTP status.
export async function postMessage(p, fields) {
  const res = await fetch(`http://127.0.0.1:${p.localPort}/`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ package: 'com.example.chat', pair_code: p.pairCode, ...fields }),
  })
  await res.arrayBuffer()
  return res.status
}

// Polls `fn` until it answers something truthy or `ms` pass (the last
// answer is returned).
export function until(fn, ms = GENEROUS_MS) {
  return waitFor(fn, ms, 40)
}

// Geometry of an X window: {x, y, width, height}, or null when it is gone.
export function geometry(id) {
  let info
  try {
    info = x('xwininfo', '-id', id)
  } catch {
    return null
  }
  const n = (re) => Number(re.exec(info)?.[1])
  return {
    x: n(/Absolute upper-left X:\s+(-?\d+)/),
    y: n(/Absolute upper-left Y:\s+(-?\d+)/),
    width: n(/Width:\s+(\d+)/),
    height: n(/Height:\s+(\d+)/),
    viewable: /Map State:\s+IsViewable/.test(info) && !fadedOut(id),
  }
}

// The visible window titled `title` of the program, waiting up to `ms`.
export function waitWindow(p, title, ms = GENEROUS_MS) {
  return until(() => findWindow(title, p.pid), ms)
}

// Switches the session to the window whose page is `page` ("index.html",
// "popup.html"); answers its handle.
export async function switchToPage(p, page) {
  for (const h of await p.session.windowHandles()) {
    await p.session.switchToWindow(h)
    if ((await p.session.currentUrl()).endsWith(`/${page}`)) return h
  }
  return null
}

// A real mouse click, through the X server, on the centre of the element
// `selector` of the current page, which lives in the X window `windowId`.
export async function click(p, windowId, selector) {
  const r = await p.session.execute(
    `
    const el = document.querySelector(arguments[0]);
    if (!el) return null;
    const b = el.getBoundingClientRect();
    return { x: b.left + b.width / 2, y: b.top + b.height / 2 };
  `,
    selector,
  )
  if (!r) throw new Error(`no element ${selector}`)
  const g = geometry(windowId)
  x('xdotool', 'mousemove', '--sync', String(Math.round(g.x + r.x)), String(Math.round(g.y + r.y)))
  x('xdotool', 'click', '1')
}

// A screenshot of the whole virtual screen, to /tmp, once the one-time
// animations of the pages of `session` are over.
export async function screenshot(name, session) {
  await animationsOver(session)
  const file = `${shotsDir()}/e2e-pages-${name}.png`
  try {
    x('import', '-window', 'root', file)
  } catch {
    /* no picture: the test itself goes on */
  }
  return file
}
