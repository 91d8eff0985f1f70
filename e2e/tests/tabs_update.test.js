// One launch of a copy of the program whose updater (test build only)
// asks a loopback HTTPS server of this test, trusts this test's certificate
// authority and verifies against a minisign key made here: plain-HTTP
// addresses and a package whose signature does not verify are refused in
// the update block and change nothing; a correctly signed newer package
// replaces the copy and the program restarts from it.
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'

import { Program, binary, findWindow, freePort } from '../lib/program.js'
import { UpdateServer, makePki, minisignKey, minisignSign } from '../lib/tabs-update.js'
import { byText, click, find, openTab, screenshot, waitFor, waitForText } from '../lib/tabs-ui.js'

const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex')
const STATUS = '.update-status'

describe('update check and install', () => {
  let p
  let dir
  let exe
  let server
  let original
  let good
  let goodSig

  const installed = () => sha256(fs.readFileSync(exe))
  const besideExe = () => fs.readdirSync(path.dirname(exe)).sort()

  async function shot(name) {
    await p.session.execute('document.querySelector(".update-block").scrollIntoView({ block: "center" })')
    await screenshot(name, p.session)
  }

  async function check(s, expect) {
    await click(s, byText('检查更新', 'button'))
    return waitForText(s, STATUS, expect)
  }

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelno-e2e-update-'))
    exe = path.join(dir, 'app', 'pelno-desktop')
    fs.mkdirSync(path.dirname(exe))
    fs.copyFileSync(binary, exe)
    fs.chmodSync(exe, 0o755)
    original = sha256(fs.readFileSync(exe))
    // The "newer" program: this one with a mark of its own at the end.
    good = Buffer.concat([fs.readFileSync(exe), Buffer.from(`\nPELNO-E2E-UPDATE ${crypto.randomUUID()}\n`)])
    const key = minisignKey()
    goodSig = minisignSign(key, good)
    const tampered = Buffer.from(good)
    tampered[tampered.length - 3] ^= 1
    const pki = makePki(path.join(dir, 'pki'))
    server = await new UpdateServer(pki).start()
    server.packages = { good, tampered }
    p = await Program.launch({
      port: await freePort(),
      exe,
      env: {
        PELNO_E2E_DISCOVERY_PORT: '0',
        PELNO_E2E_UPDATE_ENDPOINT: `${server.base}/latest.json`,
        PELNO_E2E_UPDATE_PUBKEY: key.setting,
        PELNO_E2E_UPDATE_CA_FILE: pki.caFile,
      },
    })
    await openTab(p.session, '设置')
    await waitForText(p.session, '.update-block .version', /^当前版本 v2\.0\.5$/)
  })
  after(async () => {
    await p?.close()
    await server?.close()
    if (dir) fs.rmSync(dir, { recursive: true, force: true })
  })

  it('refuses a manifest address that leads to plain HTTP', async () => {
    server.redirect = `http://127.0.0.1:${await freePort()}/latest.json`
    const status = await check(p.session, /^检查更新失败: /)
    assert.match(status, /not HTTPS; refused/)
    assert.equal(installed(), original)
    await shot('update-http-manifest')
  })

  it('refuses a package at a plain-HTTP address and keeps the offer', async () => {
    const s = p.session
    server.offer('2.0.6', `http://127.0.0.1:${await freePort()}/pkg/good`, goodSig)
    await check(s, /^发现新版本 v2\.0\.6$/)
    await find(s, byText('新版本 v2.0.6'))
    await click(s, byText('更新并安装', 'button'))
    const status = await waitForText(s, STATUS, /^更新失败: /)
    assert.match(status, /must use HTTPS; refused http:\/\//)
    await find(s, byText('更新并安装', 'button'))
    assert.equal(installed(), original)
    assert.deepEqual(besideExe(), ['pelno-desktop'])
    await shot('update-http-package')
  })

  it('refuses a package whose signature does not verify, and nothing changes', async () => {
    const s = p.session
    server.offer('2.0.6', `${server.base}/pkg/tampered`, goodSig)
    await check(s, /^发现新版本 v2\.0\.6$/)
    await click(s, byText('更新并安装', 'button'))
    const status = await waitForText(s, STATUS, /^更新失败: /)
    assert.match(status, /signature/i)
    assert.ok(server.hits.includes('/pkg/tampered'), 'the package was downloaded')
    await find(s, byText('更新并安装', 'button'))
    assert.equal(installed(), original)
    assert.deepEqual(besideExe(), ['pelno-desktop'], 'the refused download is gone')
    assert.ok(p.alive())
    await shot('update-bad-signature')
  })

  // Last of the group: the restart ends the automation session.
  it('installs a correctly signed newer package and restarts from it', async () => {
    const s = p.session
    server.offer('2.0.6', `${server.base}/pkg/good`, goodSig)
    await check(s, /^发现新版本 v2\.0\.6$/)
    const starts = () => (p.log().match(/日志系统初始化/g) ?? []).length
    assert.equal(starts(), 1)
    await click(s, byText('更新并安装', 'button'))
    await waitFor(
      () => fs.statSync(exe).size === good.length && installed() === sha256(good),
      'the copy replaced by the package',
      30000,
    )
    await waitFor(() => starts() === 2, 'the program to start again')
    assert.ok(p.alive(), 'the same process runs the new program')
    assert.equal(fs.readlinkSync(`/proc/${p.pid}/exe`), exe)
    assert.deepEqual(besideExe(), ['pelno-desktop'])
    await waitFor(() => findWindow('Pelno', p.pid), "the restarted program's window")
    await screenshot('update-restarted', 1500)
  })
})
