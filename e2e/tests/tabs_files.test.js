// One launch with a loopback phone paired (its file service is a server of
// this test): a file chosen in the GTK open dialog is sent with its
// progress row and its history row, a send to a stalled phone is cancelled
// mid-way, and a file dragged from another window onto the program goes to
// the phone at once, a file dropped without a path under its own name.
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { setTimeout as sleep } from 'node:timers/promises'

import { Program, findWindow, freePort, x } from '../lib/program.js'
import { PhoneSink } from '../lib/tabs-phone.js'
import { buildDragSource, drag, startDragSource } from '../lib/tabs-drag.js'
import {
  byText,
  click,
  find,
  geometry,
  mainWindow,
  openTab,
  screenshot,
  texts,
  waitFor,
  waitForText,
} from '../lib/tabs-ui.js'

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex')

describe('files tab and drops', () => {
  let p
  let sink
  let dir
  let dragSource
  const file = (name) => path.join(dir, name)

  // The GTK open dialog of the dialog plugin, driven as a person would:
  // Ctrl+L opens its location field, the path is typed and Enter opens it.
  // Keys typed while the field is still coming up can get lost, so a
  // dialog still open after Enter gets the path once more.
  async function chooseInDialog(session, target) {
    await click(session, '//div[contains(@class,"drop-area")]')
    const id = await waitFor(() => findWindow('选择要发送的文件'), 'the open dialog')
    for (let attempt = 0; attempt < 3 && findWindow('选择要发送的文件'); attempt++) {
      x('xdotool', 'windowactivate', '--sync', id)
      x('xdotool', 'key', '--clearmodifiers', 'ctrl+l')
      await sleep(300) // the location field comes up; no one outside GTK can see when
      x('xdotool', 'key', '--clearmodifiers', 'ctrl+a')
      x('xdotool', 'type', '--delay', '10', target)
      if (attempt === 0) await screenshot('files-dialog', 100)
      x('xdotool', 'key', 'Return')
      // A busy machine may take its time to close the dialog: only one
      // still open long after Enter lost the keys.
      await waitFor(() => !findWindow('选择要发送的文件'), 'the dialog to close', 10000).catch(() => {})
    }
    await waitFor(
      async () => (await texts(session, '.file-name')).includes(path.basename(target)),
      `${path.basename(target)} chosen`,
    )
  }

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelno-e2e-files-'))
    fs.writeFileSync(file('send-e2e.bin'), crypto.randomBytes(6 * 1024 * 1024))
    fs.closeSync(fs.openSync(file('big-e2e.bin'), 'w'))
    fs.truncateSync(file('big-e2e.bin'), 256 * 1024 * 1024) // sparse: costs no disk
    fs.writeFileSync(file('拖放 文件.txt'), `dropped ${Date.now()}\n`)
    sink = await new PhoneSink().start()
    const source = buildDragSource(dir)
    p = await Program.launch({
      port: await freePort(),
      config: { paired_mobiles: [sink.peer()] },
      env: { PELNO_E2E_DISCOVERY_PORT: '0' },
    })
    dragSource = await startDragSource(source, 40, 560, [file('拖放 文件.txt')])
  })
  after(async () => {
    if (sink) sink.rate = 0
    await dragSource?.stop()
    await p?.close()
    await sink?.close()
    if (dir) fs.rmSync(dir, { recursive: true, force: true })
  })

  it('sends a file chosen in the open dialog, with its progress row and its history row', async () => {
    const s = p.session
    await openTab(s, '文件')
    await p.recordEvents() // the page's bridge is in place once its views show
    // Restored offline; the online probe finds the phone's service.
    await waitForText(s, '.card-devices .pill', /^1 台在线$/)
    await click(s, '//button[contains(@class,"phone-card")]')
    await find(s, '//span[@aria-label="已选中"]')

    sink.rate = 2 * 1024 * 1024 // slow enough to watch the progress row
    await chooseInDialog(s, file('send-e2e.bin'))
    await click(s, byText('发送到手机', 'button'))
    const row = await waitForText(s, '.run-row', /↑ 发送\s*send-e2e\.bin.*\d+% · .+ \/ 6\.0 MB/)
    assert.match(row, /取消/)
    await screenshot('files-progress', 300)

    const up = await sink.waitForUpload((u) => u.done && u.headers['x-file-name'] === 'send-e2e.bin')
    assert.ok(up, 'the phone got the file')
    assert.equal(up.sha256, sha256(file('send-e2e.bin')))
    assert.equal(up.headers['x-pair-code'], p.pairCode)
    assert.equal(up.headers['x-file-size'], String(6 * 1024 * 1024))
    await waitForText(s, '.msg-line.ok', /^已发送 send-e2e\.bin$/)
    await waitFor(
      async () => !(await texts(s, '.run-row')).some((t) => t.includes('send-e2e.bin')),
      'the finished send to leave the running card',
    )
    const hist = await waitForText(s, '.card-history .list-row', /send-e2e\.bin/)
    assert.match(hist, /^↑\s*send-e2e\.bin\s*6\.0 MB · \d\d:\d\d\s*完成$/)
    const stored = JSON.parse(fs.readFileSync(path.join(p.dataDir, 'transfer_history.json'), 'utf8')).records
    assert.deepEqual(
      stored.map(({ filename, size, peer, direction, status, path: where }) => ({
        filename,
        size,
        peer,
        direction,
        status,
        where,
      })),
      [
        {
          filename: 'send-e2e.bin',
          size: 6 * 1024 * 1024,
          peer: '127.0.0.1',
          direction: 'outgoing',
          status: 'completed',
          where: file('send-e2e.bin'),
        },
      ],
    )
    await screenshot('files-sent', p.session)
  })

  it('cancels a send to a phone that stopped reading, mid-way', async () => {
    const s = p.session
    sink.rate = null
    await chooseInDialog(s, file('big-e2e.bin'))
    await click(s, byText('发送到手机', 'button'))
    const row = await waitForText(s, '.run-row', /big-e2e\.bin.*[1-9]\d*% · .+ \/ 256\.0 MB/)
    assert.doesNotMatch(row, /100%/)
    await screenshot('files-before-cancel', p.session)
    await click(s, '//div[contains(@class,"run-row")]//button[normalize-space(.)="取消"]')

    await waitForText(s, '.msg-line.error', /^已取消传输$/)
    const hist = await waitForText(s, '.card-history .list-row', /big-e2e\.bin/)
    assert.match(hist, /已取消/)
    // The phone reads again: the body ends early, without its closing line.
    sink.rate = 0
    const up = sink.uploads.find((u) => u.headers['x-file-name'] === 'big-e2e.bin')
    await waitFor(() => up.aborted, 'the phone to see the connection end')
    assert.equal(up.done, false)
    assert.ok(up.bytes < 256 * 1024 * 1024)
    const cancelled = (await s.execute('return window.__e2eEvents'))
      .filter(([n]) => n === 'file-transfer-progress')
      .map(([, j]) => JSON.parse(j))
      .filter((e) => e.filename === 'big-e2e.bin' && e.status === 'cancelled')
    assert.equal(cancelled.length, 1)
    await waitFor(async () => (await texts(s, '.run-row')).length === 0, 'the running card to go')
    await screenshot('files-cancelled', p.session)
  })

  it('sends a file dragged from another window onto the program to the only phone', async () => {
    const s = p.session
    const win = geometry(await mainWindow(p))
    await drag({ x: 100, y: 620 }, { x: win.x + Math.round(win.width / 2), y: win.y + Math.round(win.height / 2) })
    const name = '拖放 文件.txt'
    const up = await sink.waitForUpload((u) => u.done && decodeURIComponent(u.headers['x-file-name']) === name)
    assert.ok(up, 'the phone got the dropped file')
    assert.equal(up.headers['x-file-name'], '%E6%8B%96%E6%94%BE%20%E6%96%87%E4%BB%B6.txt')
    assert.equal(up.sha256, sha256(file(name)))
    await waitForText(s, '.card-history .list-row', /拖放 文件\.txt.*完成/)
    const started = await p.waitForEvent('pelno://drag-drop')
    assert.deepEqual(started?.paths, [file(name)])
    await screenshot('files-dropped', p.session)
  })

  it('sends a file dropped from another program without a path under the name it was dropped with', async () => {
    const s = p.session
    const name = '报告:第1版 p1.txt'
    const content = `page drop ${Date.now()}\n`
    await openTab(s, '文件') // the page's drop handlers are in place once its views show
    await sleep(600) // past the span in which a page drop counts as a native one seen again
    // What a browser hands over: file contents and a name, no path.
    await s.execute(
      `
      const dt = new DataTransfer();
      dt.items.add(new File([arguments[1]], arguments[0], { type: 'text/plain' }));
      window.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    `,
      name,
      content,
    )
    const up = await sink.waitForUpload((u) => u.done && decodeURIComponent(u.headers['x-file-name']) === name)
    const seen = sink.uploads.map((u) => decodeURIComponent(u.headers['x-file-name'] ?? ''))
    assert.ok(up, `the phone got the file under its dropped name; it got ${JSON.stringify(seen)}`)
    assert.equal(up.sha256, crypto.createHash('sha256').update(content).digest('hex'))
    assert.ok(up.partHead.includes(`filename="${encodeURIComponent(name)}"`), up.partHead)
    await waitForText(s, '.card-history .list-row', /报告:第1版 p1\.txt.*完成/)
    // The staged copy (kept under a safe name of its own) is gone once sent.
    const staging = path.join(p.root, 'tmp', `pelno-${process.getuid()}`, 'pelno_drag_drop')
    await waitFor(() => !fs.existsSync(staging) || fs.readdirSync(staging).length === 0, 'the staged copy to go')
  })
})
