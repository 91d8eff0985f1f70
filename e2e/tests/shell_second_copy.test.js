// A second start on the data folder of a running copy (the autostart copy
// and one started by hand): it shows the running copy's window `main`, as
// the tray's "显示窗口" does, and ends with code 0, saying so; the running
// copy's settings and log stay as they were. A start that comes while the
// first is still starting waits for it, and a copy that was killed leaves
// nothing behind that blocks the next start.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'

import { Program, binary, copyEnv } from '../lib/program.js'
import { end, geometry, shot, spawnProgram, windowsNamed } from '../lib/shell-x11.js'
import { waitFor, waitUntil } from '../lib/wait.js'

// The program started once more with the folders of the copy under `root`
// (as Program.launch() and spawnProgram() lay them out).
function startAgain(root) {
  const child = spawn(binary, [], {
    env: copyEnv(root),
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let output = ''
  child.stdout.on('data', (d) => (output += d))
  child.stderr.on('data', (d) => (output += d))
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })))
  return { child, exited, output: () => output }
}

// The line a second start ends with.
const shownLine = (root) =>
  `Pelno 已在运行（数据文件夹 ${path.join(root, 'data', 'com.pelno.desktop')}），已显示它的窗口\n`

// `main` of process `pid`: the 380 x 96 bar (the tray icon is named "Pelno" too).
const mainOf = (pid) => windowsNamed('Pelno', pid).find((id) => geometry(id)?.w === 380)

describe('a second start on the same data folder', () => {
  let p
  before(async () => {
    p = await Program.launch()
  })
  after(async () => {
    await p?.close()
  })

  it("shows the running copy's hidden main, ends with code 0 and leaves its settings and log alone", async () => {
    const main = await waitFor(() => mainOf(p.pid))
    assert.ok(main, 'main of the running copy')
    assert.deepEqual(await p.invoke('minimize_to_tray'), { ok: null })
    assert.ok(await waitFor(() => geometry(main)?.viewable === false), 'main is put away')
    const config = fs.readFileSync(path.join(p.dataDir, 'config.json'))
    const logBefore = p.log()

    const second = startAgain(p.root)
    const exit = await second.exited
    assert.deepEqual(exit, { code: 0, signal: null }, second.output())
    assert.equal(second.output(), shownLine(p.root))
    assert.ok(await waitFor(() => geometry(main)?.viewable), `main shows again: ${JSON.stringify(geometry(main))}`)
    shot('shell-second-copy-shown')

    assert.ok(p.alive(), 'the running copy still runs')
    assert.deepEqual(fs.readFileSync(path.join(p.dataDir, 'config.json')), config)
    // The running copy notes the request; nothing of the second start.
    const added = p.log().slice(logBefore.length)
    assert.ok(p.log().startsWith(logBefore), 'the log was only added to')
    assert.match(added, /又一次启动：显示已在运行的窗口/)
    assert.doesNotMatch(added, /日志系统初始化/, added)
    // And the running copy still answers its page.
    assert.deepEqual(await p.invoke('plugin:app|version'), { ok: '2.0.5' })
  })
})

describe('a second start while the first is starting, and after it was killed', () => {
  let first
  let third
  before(async () => {
    first = await spawnProgram({ files: { 'legal.json': { accepted: true } } })
  })
  after(async () => {
    await end(third?.child)
    await first?.close()
  })

  it('waits for the first copy and shows its window; one copy runs', async () => {
    // As soon as the first copy holds the folder (its socket is made right
    // after the lock), while it is still building its window.
    const socket = path.join(first.root, 'data', 'com.pelno.desktop', 'pelno-desktop.sock')
    await waitUntil(() => fs.existsSync(socket), { every: 5, what: 'the first copy holding the folder' })
    const second = startAgain(first.root)
    const exit = await second.exited
    assert.deepEqual(exit, { code: 0, signal: null }, second.output())
    assert.equal(second.output(), shownLine(first.root))
    const main = await waitFor(() => mainOf(first.child.pid))
    assert.ok(main && geometry(main).viewable, `main of the first copy: ${first.stderr()}`)
    assert.equal(first.child.exitCode, null, 'the first copy runs')
    assert.equal(windowsNamed('Pelno', second.child.pid).length, 0, 'the second made no window')
  })

  it('starts in full after the running copy was killed', async () => {
    first.child.kill('SIGKILL')
    assert.deepEqual(await first.exited, { code: null, signal: 'SIGKILL' })
    // Its lock went with it; its socket stays behind.
    assert.ok(fs.existsSync(path.join(first.root, 'data', 'com.pelno.desktop', 'pelno-desktop.sock')))
    third = startAgain(first.root)
    const main = await waitUntil(() => mainOf(third.child.pid), {
      what: 'main of the copy started after the kill',
      seen: () => third.output(),
    })
    assert.ok(geometry(main).viewable)
    assert.equal(third.child.exitCode, null, third.output())
    // And it is the one a further start reaches.
    const fourth = startAgain(first.root)
    assert.deepEqual(await fourth.exited, { code: 0, signal: null }, fourth.output())
    assert.equal(fourth.output(), shownLine(first.root))
  })
})
