import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import App from '../src/main/App.vue'
import LegalModal from '../src/main/components/consent/LegalModal.vue'
import { showLegalGate, legalAccepted } from '../src/main/state.js'
import { setUpTabs, tearDownTabs, settle } from './helpers/tabs.js'

let bridge
let wrapper
beforeEach(() => {
  bridge = setUpTabs({ get_config: {}, get_lan_info: {}, get_paired_mobiles: [], get_transfer_history: [] })
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  tearDownTabs(bridge)
})

async function start() {
  wrapper = mount(App, { attachTo: document.body })
  await settle()
  await vi.advanceTimersByTimeAsync(0)
  await settle()
}

const legalModes = () => bridge.callsOf('set_legal_mode').map((c) => c.args.active)

describe('consent gate', () => {
  it('first start: gate only, consent layout asked once, accept stores and returns to the bar', async () => {
    await start()
    expect(showLegalGate.value).toBe(true)
    expect(legalModes()).toEqual([true])
    expect(wrapper.find('.consent-card').exists()).toBe(true)
    expect(wrapper.find('.bar').exists()).toBe(false)

    const accept = wrapper.findAll('button').find((b) => b.text() === '同意并继续')
    expect(accept.attributes('disabled')).toBeDefined()
    await wrapper.find('input[type=checkbox]').setValue(true)
    expect(accept.attributes('disabled')).toBeUndefined()
    await wrapper.find('input[type=checkbox]').setValue(false)
    expect(accept.attributes('disabled')).toBeDefined()
    await wrapper.find('input[type=checkbox]').setValue(true)

    await accept.trigger('click')
    await settle()
    expect(legalAccepted.value).toBe(true)
    expect(wrapper.find('.consent-card').exists()).toBe(false)
    expect(wrapper.find('.bar').exists()).toBe(true)
    expect(bridge.store('legal.json').get('accepted')).toBe(true)
    expect(bridge.callsOf('plugin:store|save')).toHaveLength(1)
    expect(legalModes()).toEqual([true, false])
  })

  it('stored consent: no gate and no layout change', async () => {
    bridge.setStore('legal.json', { accepted: true })
    await start()
    expect(showLegalGate.value).toBe(false)
    expect(legalModes()).toEqual([])
    expect(wrapper.find('.consent-card').exists()).toBe(false)
  })

  it('an unreadable store counts as no consent; a failed save still lets the page go on', async () => {
    bridge.answer('plugin:store|load', () => {
      throw 'disk gone'
    })
    await start()
    expect(showLegalGate.value).toBe(true)
    expect(console.error).toHaveBeenCalledWith('加载法律同意状态失败', 'disk gone')

    await wrapper.find('input[type=checkbox]').setValue(true)
    await wrapper
      .findAll('button')
      .find((b) => b.text() === '同意并继续')
      .trigger('click')
    await settle()
    expect(showLegalGate.value).toBe(false)
    expect(console.error).toHaveBeenCalledWith('保存法律同意状态失败', 'disk gone')
    expect(legalModes()).toEqual([true, false])
  })

  it('declining quits without storing anything', async () => {
    await start()
    await wrapper
      .findAll('button')
      .find((b) => b.text() === '退出')
      .trigger('click')
    await settle()
    expect(bridge.callsOf('quit_app')).toHaveLength(1)
    expect(bridge.store('legal.json').has('accepted')).toBe(false)
  })

  it('a file request waits beneath the gate', async () => {
    await start()
    bridge.emit('file-receive-request', { id: 'recv-1', filename: 'a.txt', size: 3, source_ip: '10.0.0.2' })
    await settle()
    const html = wrapper.html()
    expect(html.indexOf('收到文件请求')).toBeGreaterThan(-1)
    // The gate comes later in the document, so it lies above the dialog.
    expect(html.indexOf('consent-layer')).toBeGreaterThan(html.indexOf('收到文件请求'))
    // The window keeps the consent layout until the user accepts; then the
    // panel opens for the waiting offer.
    expect(bridge.callsOf('unsnap')).toHaveLength(0)
    expect(bridge.callsOf('toggle_panel')).toHaveLength(0)
    await wrapper.find('input[type=checkbox]').setValue(true)
    await wrapper
      .findAll('button')
      .find((b) => b.text() === '同意并继续')
      .trigger('click')
    await settle()
    expect(legalModes()).toEqual([true, false])
    const order = bridge.calls.map((c) => c.cmd).filter((c) => ['set_legal_mode', 'unsnap', 'toggle_panel'].includes(c))
    expect(order).toEqual(['set_legal_mode', 'set_legal_mode', 'unsnap', 'toggle_panel'])
    expect(bridge.callsOf('toggle_panel')[0].args).toEqual({ expanded: true })
    expect(wrapper.find('.consent-card').exists()).toBe(false)
    expect(wrapper.html()).toContain('收到文件请求')
  })

  it('the full terms open on the privacy policy from the card, every time', async () => {
    await start()
    const open = () =>
      wrapper
        .findAll('button')
        .find((b) => b.text() === '查看完整条款')
        .trigger('click')
    await open()
    // The viewer's code is loaded when it is first opened.
    await vi.waitFor(() => expect(wrapper.find('.doc-title').exists()).toBe(true), { timeout: 10000 })
    expect(wrapper.find('.doc-title').text()).toBe('Pelno 隐私政策')
    await wrapper
      .findAll('.legal-tab')
      .find((b) => b.text() === '用户协议')
      .trigger('click')
    expect(wrapper.find('.doc-title').text()).toBe('Pelno 用户协议（EULA）')
    await wrapper.find('.legal-close').trigger('click')
    expect(wrapper.find('.legal-mask').exists()).toBe(false)
    await open()
    expect(wrapper.find('.doc-title').text()).toBe('Pelno 隐私政策')
  })
})

describe('legal text viewer', () => {
  it('closes on the mask, not inside the dialog', async () => {
    const modal = mount(LegalModal, { props: { initial: 'eula' } })
    expect(modal.find('.doc-title').text()).toBe('Pelno 用户协议（EULA）')
    expect(modal.find('.doc-date').text()).toBe('生效日期：2026 年 7 月 8 日')
    await modal.find('.legal-body').trigger('click')
    await modal.findAll('.legal-tab')[0].trigger('click')
    expect(modal.emitted('close')).toBeUndefined()
    expect(modal.find('.doc-title').text()).toBe('Pelno 隐私政策')
    await modal.find('.legal-mask').trigger('click')
    expect(modal.emitted('close')).toHaveLength(1)
    modal.unmount()
  })

  it.each([
    [
      'privacy',
      [
        '一、我们是谁',
        '二、我们收集哪些信息',
        '三、信息如何使用与转发',
        '四、数据存储与保留',
        '五、您的权利',
        '六、儿童隐私',
        '七、政策变更',
        '八、第三方服务',
      ],
    ],
    [
      'eula',
      ['一、协议的接受', '二、授权许可', '三、使用规范', '四、免责声明', '五、知识产权', '六、终止', '七、适用法律'],
    ],
  ])('shows the sections of %s in order', (initial, headings) => {
    const modal = mount(LegalModal, { props: { initial } })
    expect(modal.findAll('.section-title').map((h) => h.text())).toEqual(headings)
    modal.unmount()
  })
})
