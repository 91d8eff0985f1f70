// One launch: the window `main` as the window manager sees it, command
// calls through the bridge (grants, version, bad input) and a phone's
// message reaching the page.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'

import { Program, descendants, findWindow, x } from '../lib/program.js'
import { waitFor, waitUntil } from '../lib/wait.js'

describe('main window and bridge', () => {
  let p
  before(async () => {
    // Consent given before: the page keeps the bar (no consent layout).
    p = await Program.launch({
      files: { 'legal.json': { accepted: true } },
    })
  })
  after(async () => {
    await p?.close()
  })

  it('shows main at 480,200, 380x96, frameless, transparent, on top, without taskbar entry, focused', async () => {
    const id = await waitFor(() => findWindow('Pelno', p.pid))
    assert.ok(id, 'a window titled "Pelno"')
    const info = x('xwininfo', '-id', id)
    assert.match(info, /Absolute upper-left X:\s+480\n/)
    assert.match(info, /Absolute upper-left Y:\s+200\n/)
    assert.match(info, /Width: 380\n/)
    assert.match(info, /Height: 96\n/)
    assert.match(info, /Depth: 32\n/, 'an RGBA visual for the transparent background')
    const props = x('xprop', '-id', id, '_NET_WM_STATE', '_NET_FRAME_EXTENTS', 'WM_NORMAL_HINTS', '_COMPTON_SHADOW')
    for (const state of ['_NET_WM_STATE_ABOVE', '_NET_WM_STATE_SKIP_TASKBAR', '_NET_WM_STATE_SKIP_PAGER'])
      assert.ok(props.includes(state), `${state} in ${props}`)
    assert.match(props, /_NET_FRAME_EXTENTS\(CARDINAL\) = 0, 0, 0, 0/, 'no decorations')
    assert.match(props, /minimum size: 380 by 96[\s\S]*maximum size: 380 by 96/, 'not resizable')
    assert.match(props, /_COMPTON_SHADOW\(CARDINAL\) = 0/, 'no shadow')
    const active = x('xprop', '-root', '_NET_ACTIVE_WINDOW')
    assert.equal(Number(active.split('#')[1]), Number(id), 'main has the focus')
  })

  it('answers the version query with "2.0.5"', async () => {
    assert.deepEqual(await p.invoke('plugin:app|version'), { ok: '2.0.5' })
  })

  it('refuses "plugin:store|load" to popup with the ACL text and lets main load the store', async () => {
    const main = await p.session.windowHandle()
    let popup = null
    for (const h of await p.session.windowHandles()) {
      await p.session.switchToWindow(h)
      if ((await p.session.currentUrl()).endsWith('/popup.html')) popup = h
    }
    await p.session.switchToWindow(main)
    assert.ok(popup, 'the window popup')
    await p.session.switchToWindow(popup)
    const refused = await p.invoke('plugin:store|load', { path: 'ui.json' })
    await p.session.switchToWindow(main)
    assert.deepEqual(refused, { err: 'Command plugin:store|load not allowed by ACL' })
    const loaded = await p.invoke('plugin:store|load', { path: 'ui.json' })
    assert.equal(typeof loaded.ok, 'number', JSON.stringify(loaded))
  })

  it('delivers a phone message over loopback to the page as new-message, its text intact', async () => {
    await p.recordEvents()
    const title = 'He said "hi" \\ back\u2028</script><script>alert(1)</script>\''
    const res = await fetch(`http://127.0.0.1:${p.localPort}/`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({
        title,
        message: '正文 \u2029 "q"',
        package: 'com.example',
        id: 'e2e-1',
        pair_code: p.pairCode,
      }),
    })
    assert.equal(res.status, 200)
    const msg = await p.waitForEvent('new-message')
    assert.ok(msg, 'new-message arrived')
    assert.equal(msg.title, title)
    assert.equal(msg.message, '正文 \u2029 "q"')
    assert.equal(msg.id, 'e2e-1')
    assert.equal(msg.package, 'com.example')
  })

  it('answers malformed calls with an error and keeps running', async () => {
    const bad = await p.session.executeAsync(`
      const done = arguments[0];
      window.webkit.messageHandlers.pelno.postMessage(42).then(() => done('resolved'), (e) => done(String(e.message)));
    `)
    assert.match(bad, /invalid command message/)
    assert.deepEqual(await p.invoke('no_such_command'), { err: 'Command no_such_command not found' })
    const wrong = await p.invoke('save_config', { cfg: 'not an object' })
    assert.match(wrong.err, /^invalid args `cfg` for command `save_config`: /)
    assert.ok(p.alive(), 'the program still runs')
    const cfg = await p.invoke('get_config')
    assert.equal(cfg.ok.local_port, p.localPort)
    // A plugin key that no manifest publishes has no grant either.
    assert.deepEqual(await p.invoke('plugin:nope|x'), { err: 'Command plugin:nope|x not allowed by ACL' })
  })

  it('keeps the key order of its answers all the way to the page', async () => {
    // The keys are read in the page: WebDriver's own transport does not
    // keep the order of an object it carries back.
    const keysInPage = (cmd) =>
      p.session.executeAsync(
        `
      const [cmd, done] = arguments;
      window.webkit.messageHandlers.pelno.postMessage({ cmd, args: {} })
        .then((v) => done(Object.keys(JSON.parse(v))), (e) => done(String(e)));
    `,
        cmd,
      )
    assert.deepEqual(await keysInPage('get_config'), [
      'mode',
      'local_port',
      'mimo_api_key',
      'voice',
      'style_tag',
      'auto_play',
      'volume',
      'enabled',
      'pair_code',
      'keywords',
      'keywords_enabled',
      'file_port',
      'file_save_dir',
      'auto_accept_files',
    ])
    assert.deepEqual(await keysInPage('get_lan_info'), [
      'connect_string',
      'ip',
      'listening',
      'mode',
      'pair_code',
      'port',
      'server',
      'service_error',
    ])
  })

  // Last of the group: WebDriver ends its session when a page crashes.
  it('logs a crashed web process and loads the page again', async () => {
    const web = descendants(p.pid).filter(([, args]) => args.includes('WebKitWebProcess'))
    assert.ok(web.length > 0, 'the program has a web process')
    for (const [pid] of web) process.kill(pid, 'SIGKILL')
    const crashed =
      /web process of window main crashed; reloading index\.html\n[\s\S]*window main loaded pelno:\/\/localhost\/index\.html/
    await waitUntil(() => crashed.test(p.log()), { what: 'the crash and the reload in the log', seen: () => p.log() })
    assert.ok(p.alive(), 'the program still runs')
  })
})
