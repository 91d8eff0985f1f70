import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { freshPage, flush, quietConsole } from './helpers/page.js'
import * as state from '../src/main/state.js'
import { reportError, installErrorOverlay } from '../src/main/errors.js'
import { pushNotice, noticeState } from '../src/main/notices.js'
import App from '../src/main/App.vue'
import { setGuardClock, DOUBLE_CLICK_MS } from '../src/main/clickGuard.js'
import StatusDot from '../src/main/components/StatusDot.vue'
import SkinPicture from '../src/main/components/SkinPicture.vue'
import FileTransfer from '../src/main/components/files/FileTransfer.vue'
import SettingsForm from '../src/main/components/settings/SettingsForm.vue'

let bridge
beforeEach(() => {
  vi.useFakeTimers()
  bridge = freshPage()
  quietConsole()
})
afterEach(() => {
  bridge.restore()
  vi.useRealTimers()
  document.getElementById('boot-error')?.remove()
})

// The consent card that stands over everything until the texts are accepted.
const consentCard = (w) => w.find('[role=dialog][aria-label="欢迎使用 Pelno"]')

async function mountApp() {
  const w = mount(App, { attachTo: document.body })
  await vi.runAllTimersAsync()
  return w
}

describe('App', () => {
  it('shows the gate until consent is read, then the bar, panel and docked ball', async () => {
    bridge.setStore('legal.json', { accepted: true })
    const w = mount(App)
    expect(consentCard(w).exists()).toBe(true)
    expect(w.find('.bar').exists()).toBe(false)
    await vi.runAllTimersAsync()
    expect(consentCard(w).exists()).toBe(false)
    expect(w.find('.bar').exists()).toBe(true)
    expect(bridge.callsOf('set_legal_mode')).toEqual([])
    state.panelExpanded.value = true
    await nextTick()
    expect(w.find('.panel').exists()).toBe(true)
    expect(w.find('.root').classes()).toContain('expanded')
    state.docked.value = true // tested before the panel
    await nextTick()
    expect(w.find('.dock').exists()).toBe(true)
    expect(w.find('.panel').exists()).toBe(false)
    expect(w.find('.root').classes()).toContain('snapped')
    w.unmount()
  })

  it('a consent the program found stored gives the bar from the first render; the store has the last word', async () => {
    for (const [stored, gateAfterRead] of [
      [{ accepted: true }, false],
      [{}, true],
    ]) {
      bridge.restore()
      window.__PELNO_START__ = Object.freeze({ consentAccepted: true })
      try {
        bridge = freshPage()
        bridge.setStore('legal.json', stored)
        const w = mount(App)
        expect(consentCard(w).exists()).toBe(false)
        expect(w.find('.bar').exists()).toBe(true)
        await vi.runAllTimersAsync()
        expect(consentCard(w).exists()).toBe(gateAfterRead)
        expect(bridge.callsOf('set_legal_mode').map((c) => c.args)).toEqual(gateAfterRead ? [{ active: true }] : [])
        w.unmount()
      } finally {
        delete window.__PELNO_START__
        state.resetState()
      }
    }
  })

  it('panel tabs: choosing files refreshes phones; the settings tab shows its dirty dot', async () => {
    bridge.setStore('legal.json', { accepted: true })
    const w = await mountApp()
    state.panelExpanded.value = true
    await nextTick()
    expect(w.find('.message-list').exists()).toBe(true)
    const before = bridge.callsOf('get_paired_mobiles').length
    await w.findAll('.tab')[1].trigger('click')
    expect(state.activeTab.value).toBe('files')
    expect(bridge.callsOf('get_paired_mobiles').length).toBe(before + 1)
    // The two tabs' code is loaded when they are first shown.
    await vi.waitFor(() => expect(w.findComponent(FileTransfer).exists()).toBe(true), { timeout: 10000 })
    state.settingsDirty.value = true
    await w.findAll('.tab')[2].trigger('click')
    await vi.waitFor(() => expect(w.findComponent(SettingsForm).exists()).toBe(true), { timeout: 10000 })
    expect(w.find('.dirty-dot').exists()).toBe(true)
    await w.find('[aria-label="收起到边缘"]').trigger('click')
    await flush()
    expect(bridge.callsOf('collapse_or_snap')[0].args).toEqual({ toSnap: true })
    expect([state.docked.value, state.panelExpanded.value]).toEqual([true, false])
    w.unmount()
  })

  it('the incoming-file dialog shows the first request over the view', async () => {
    bridge.setStore('legal.json', { accepted: true })
    const w = await mountApp()
    bridge.emit('file-receive-request', {
      id: 'recv-1',
      filename: 'report<b>.pdf',
      size: 3 * 1048576,
      source_ip: '10.0.0.7',
    })
    bridge.emit('file-receive-request', { id: 'recv-2', filename: 'two.txt', size: 5, source_ip: '10.0.0.7' })
    await flush()
    await nextTick()
    expect(w.find('.panel').exists()).toBe(true)
    expect(w.find('.file-name').text()).toBe('report<b>.pdf')
    expect(w.find('.file-meta').text()).toBe('3.0 MB · 来自 10.0.0.7')
    await w.find('.accept').trigger('click')
    await flush()
    expect(w.find('.file-name').text()).toBe('two.txt')
    await w.find('.reject').trigger('click')
    await flush()
    expect(w.find('.mask').exists()).toBe(false)
    w.unmount()
  })

  it('unmount drops subscriptions and the notice timer', async () => {
    bridge.setStore('legal.json', { accepted: true })
    const w = await mountApp()
    expect(bridge.listening('new-message')).toBe(true)
    expect(bridge.listening('pelno://drag-drop')).toBe(true)
    pushNotice('a', 'b')
    w.unmount()
    expect(bridge.listening('new-message')).toBe(false)
    expect(bridge.listening('pelno://drag-drop')).toBe(false)
    expect(noticeState().timerPending).toBe(false)
  })

  it('the gate shows and the legal mode is asked for without stored consent', async () => {
    const w = await mountApp()
    expect(consentCard(w).exists()).toBe(true)
    expect(bridge.callsOf('set_legal_mode')[0].args).toEqual({ active: true })
    w.unmount()
  })
})

describe('status dot and skins', () => {
  it.each([
    ['已连接 · 本地 WiFi 直连', 'rgb(16, 185, 129)'],
    ['正在连接本地服务...', 'rgb(245, 158, 11)'],
    ['重连中', 'rgb(245, 158, 11)'],
    ['监控已关闭', 'rgb(239, 68, 68)'],
    ['初始化中...', 'rgb(239, 68, 68)'],
    ['保存失败: x', 'rgb(239, 68, 68)'],
  ])('%s', async (text, colour) => {
    state.statusText.value = text
    const w = mount(StatusDot)
    expect(w.find('.status-dot').element.style.background).toBe(colour)
    w.unmount()
  })

  it.each([
    [null, '/skins/cat.png', 42],
    ['dog', '/skins/dog.png', 42],
    ['frog', '/skins/frog.png', 42],
    ['default', '/bell.png', 26],
    ['unicorn', '/bell.png', 26],
  ])('stored skin %s shows %s', async (stored, src, size) => {
    if (stored) bridge.setStore('ui.json', { floatSkin: stored })
    await state.loadSkin()
    const w = mount(SkinPicture, { props: { place: 'bar' } })
    expect(w.find('img').attributes('src')).toBe(src)
    expect(w.find('img').element.style.width).toBe(`${size}px`)
    w.unmount()
  })

  it('setSkin changes at once and stores the key', async () => {
    await state.setSkin('frog')
    expect(state.skin.value).toBe('frog')
    expect(bridge.store('ui.json').get('floatSkin')).toBe('frog')
    expect(bridge.callsOf('plugin:store|save')).toHaveLength(1)
  })
})

describe('error overlay', () => {
  it('collects script errors and unhandled rejections as text', () => {
    const target = new EventTarget()
    const remove = installErrorOverlay(target)
    const err = new Event('error')
    err.message = 'x is not defined'
    target.dispatchEvent(err)
    const rej = new Event('unhandledrejection')
    rej.reason = '<b>quit failed</b>'
    target.dispatchEvent(rej)
    reportError('third')
    const box = document.getElementById('boot-error')
    expect(box.textContent).toBe('JS错误: x is not defined\nPromise错误: <b>quit failed</b>\nthird\n')
    expect(box.querySelector('b')).toBeNull()
    expect(box.style.zIndex).toBe('999999')
    remove()
  })
})

describe('quit', () => {
  it('the quit button sends quit_app', async () => {
    bridge.setStore('legal.json', { accepted: true })
    const w = await mountApp()
    state.panelExpanded.value = true
    await nextTick()
    bridge.answer('quit_app', () => new Promise(() => {}))
    await w.find('[aria-label="退出应用"]').trigger('click')
    expect(bridge.callsOf('quit_app')).toHaveLength(1)
    w.unmount()
  })

  it('the second click of a double click on "展开" does not reach the panel\'s "退出"', async () => {
    let now = 10_000
    setGuardClock(() => now)
    try {
      bridge.setStore('legal.json', { accepted: true })
      const w = await mountApp()
      bridge.answer('quit_app', () => new Promise(() => {}))
      const press = async (sel, detail) => {
        const el = w.find(sel).element
        for (const type of ['mousedown', 'mouseup', 'click'])
          el.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, detail }))
        await flush()
      }
      await press('button[title="展开"]', 1)
      await nextTick()
      expect(state.panelExpanded.value).toBe(true)
      now += 250
      await press('[aria-label="退出应用"]', 2)
      expect(bridge.callsOf('quit_app')).toHaveLength(0)
      // A single click goes through at once; a double click once the time is over.
      state.panelExpanded.value = false
      await nextTick()
      now += DOUBLE_CLICK_MS
      await press('button[title="展开"]', 2)
      await nextTick()
      expect(state.panelExpanded.value).toBe(true)
      await press('[aria-label="退出应用"]', 1)
      expect(bridge.callsOf('quit_app')).toHaveLength(1)
      w.unmount()
    } finally {
      setGuardClock(null)
    }
  })
})
