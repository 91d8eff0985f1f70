// One launch without stored consent: the consent card in its own window
// layout, accepting it (the bar comes back and "legal.json" keeps the
// answer), then a settings change saved from the Settings tab and read
// back from "config.json" on disk.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'

import { Program, freePort } from '../lib/program.js'
import {
  byText,
  click,
  find,
  findAll,
  isEnabled,
  mainWindow,
  openTab,
  screenshot,
  typeInto,
  waitFor,
  waitForGeometry,
} from '../lib/tabs-ui.js'

const BAR = '//div[contains(@class,"bar")]//div[@aria-label="展开面板"]'

const readJson = (file) => {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'))
  } catch {
    return null
  }
}

describe('consent gate and settings', () => {
  let p
  before(async () => {
    p = await Program.launch({
      port: await freePort(),
      consent: false,
      env: { PELNO_E2E_DISCOVERY_PORT: '0' },
    })
  })
  after(async () => {
    await p?.close()
  })

  it('asks for consent on first start in the centred 440x540 layout, and accepting gives the bar', async () => {
    const s = p.session
    await find(s, '//div[contains(@class,"consent-card")]')
    const win = await mainWindow(p)
    // 1280x800 screen: (1280 - 440) / 2, (800 - 540) / 2.
    await waitForGeometry(win, { x: 420, y: 130, width: 440, height: 540 })
    assert.equal((await findAll(s, BAR)).length, 0, 'only the card shows')
    const accept = await find(s, byText('同意并继续', 'button'))
    assert.equal(await isEnabled(s, accept), false, 'disabled until the box is ticked')
    await screenshot('consent', p.session)
    await click(s, '//input[contains(@class,"agree-box")]')
    assert.equal(await isEnabled(s, accept), true)
    await click(s, byText('同意并继续', 'button'))

    await find(s, BAR)
    assert.equal((await findAll(s, '//div[contains(@class,"consent-card")]')).length, 0)
    // Back to the bar, keeping the consent layout's top-left corner.
    await waitForGeometry(win, { x: 420, y: 130, width: 380, height: 96 })
    const legal = await waitFor(
      () => readJson(path.join(p.dataDir, 'legal.json'))?.accepted === true,
      '"accepted": true in legal.json',
    )
    assert.ok(legal)
    await screenshot('bar-after-consent', p.session)
  })

  it('saves a changed switch and a new keyword to config.json', async () => {
    const s = p.session
    const file = path.join(p.dataDir, 'config.json')
    const before = readJson(file)
    await openTab(s, '设置')
    const autoAccept = '//button[@role="switch"][@aria-label="自动接收文件"]'
    await find(s, autoAccept)
    const wasOn =
      (await s.execute(
        'return document.querySelector(\'button[role=switch][aria-label="自动接收文件"]\').getAttribute("aria-checked")',
      )) === 'true'
    await click(s, autoAccept)
    await typeInto(s, '//input[contains(@class,"kw-input")]', '端到端')
    await click(s, byText('添加', 'button'))
    await find(s, byText('有未保存的修改'))
    await screenshot('settings-dirty', p.session)
    await click(s, byText('保存设置', 'button'))
    await waitFor(async () => (await findAll(s, byText('有未保存的修改'))).length === 0, 'the dirty line to go')

    const saved = await waitFor(() => {
      const c = readJson(file)
      return c && c.auto_accept_files === !wasOn && c.keywords.endsWith(',端到端') ? c : null
    }, 'the change in config.json')
    assert.equal(saved.local_port, before.local_port, 'other settings are kept')
    assert.equal(saved.pair_code, before.pair_code)
    assert.equal(saved.auto_play, false)
    const answered = await p.invoke('get_config')
    assert.equal(answered.ok.auto_accept_files, !wasOn)
    assert.equal(answered.ok.keywords, saved.keywords)
    await screenshot('settings-saved', p.session)
  })
})
