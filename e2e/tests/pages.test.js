// One launch: what the pages are served with (the policy and its nonces,
// the fall-back to index.html) and the origin the windows keep to.
import assert from 'node:assert/strict'
import http from 'node:http'
import { after, before, describe, it } from 'node:test'
import { setTimeout as sleep } from 'node:timers/promises'

import { Program } from '../lib/program.js'

const PIXEL =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=='

describe('served pages', () => {
  let p
  let server
  let hits = 0

  const get = (path) =>
    p.session.executeAsync(
      `
    const [path, done] = arguments;
    fetch(path).then(async (r) => done({ status: r.status, csp: r.headers.get('content-security-policy'),
      type: r.headers.get('content-type'), text: await r.text() }), (e) => done({ err: String(e) }));
  `,
      path,
    )

  before(async () => {
    server = http.createServer((req, res) => {
      hits++
      res.end('remote')
    })
    await new Promise((r) => server.listen(0, '127.0.0.1', r))
    p = await Program.launch()
  })
  after(async () => {
    await p?.close()
    server?.close()
  })

  it('refuses an inline script without its digest, eval and a remote fetch; data: pictures load', async () => {
    const r = await p.session.executeAsync(
      `
      const [url, pixel, done] = arguments;
      window.__inline = 'no';
      const s = document.createElement('script');
      s.textContent = "window.__inline = 'ran'";
      document.head.appendChild(s);
      let evaluated;
      try { evaluated = String(eval('1 + 1')); } catch (e) { evaluated = e.name; }
      const img = new Image();
      const picture = new Promise((ok) => { img.onload = () => ok('loaded ' + img.naturalWidth); img.onerror = () => ok('refused'); });
      img.src = pixel;
      const remote = fetch(url).then(() => 'loaded', () => 'refused');
      Promise.all([picture, remote]).then(([pic, rem]) => done({ inline: window.__inline, evaluated, pic, rem }));
    `,
      `http://127.0.0.1:${server.address().port}/remote`,
      PIXEL,
    )
    assert.deepEqual(r, { inline: 'no', evaluated: 'EvalError', pic: 'loaded 1', rem: 'refused' })
    assert.equal(hits, 0, 'the remote server saw no request')
  })

  it('serves index.html, with its policy, for a path that is not in the store', async () => {
    const index = await get('/index.html')
    for (const path of ['/no/such/page', '/missing.js', '/assets/nothing-12345678.css']) {
      const r = await get(path)
      assert.equal(r.status, 200, path)
      assert.equal(r.text, index.text, path)
      assert.equal(r.csp, index.csp, path)
      assert.match(r.type, /^text\/html/, path)
    }
    assert.match(index.csp, /script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+/)
  })

  it('gives popup.html a fresh style nonce on every serve', async () => {
    const a = await get('/popup.html')
    const b = await get('/popup.html')
    const nonce = (r) => /'nonce-([^']+)'/.exec(r.csp)?.[1]
    assert.ok(nonce(a) && nonce(b), `${a.csp} / ${b.csp}`)
    assert.notEqual(nonce(a), nonce(b))
    assert.ok(a.text.includes(nonce(a)) && b.text.includes(nonce(b)), 'the page carries its own nonce')
    assert.equal(a.csp.replace(nonce(a), ''), b.csp.replace(nonce(b), ''), 'only the nonce differs')
  })

  it('refuses navigation away from pelno://localhost', async () => {
    const before = await p.session.currentUrl()
    await p.session.execute('location.href = arguments[0]', `http://127.0.0.1:${server.address().port}/page`)
    await sleep(300) // time for a navigation that must not come
    assert.equal(await p.session.currentUrl(), before)
    assert.equal(hits, 0)
  })
})
