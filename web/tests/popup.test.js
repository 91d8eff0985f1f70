import { describe, it, expect, beforeEach, afterEach } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { createMockBridge } from './helpers/mock-bridge.js'
import { flush } from './helpers/page.js'
import PopupWindow from '../src/popup/PopupWindow.vue'

let bridge, w
beforeEach(async () => {
  bridge = createMockBridge()
  w = mount(PopupWindow)
  await flush()
})
afterEach(() => {
  w.unmount()
  bridge.restore()
})

const root = () => w.find('.popup-root')

describe('bubble page', () => {
  it('starts hidden and stays so on an early popup-hide', async () => {
    bridge.emit('popup-hide', null)
    await nextTick()
    expect(root().classes()).toEqual(['popup-root', 'on-right'])
    expect(w.find('.popup-title').text()).toBe('')
  })

  it.each([
    ['left', 'on-left'],
    ['right', 'on-right'],
    ['LEFT', 'on-right'],
    ['', 'on-right'],
    [undefined, 'on-right'],
  ])('pos %j gives %s', async (pos, cls) => {
    bridge.emit('popup-content', { title: 't', message: 'm', pos })
    await nextTick()
    expect(root().classes()).toContain(cls)
    expect(root().classes()).toContain('show')
  })

  it('shows markup as text and keeps the text when hidden', async () => {
    bridge.emit('popup-content', { title: '<b>bold</b>', message: '<script>alert(1)</script>', pos: 'left' })
    await nextTick()
    expect(w.find('.popup-title').text()).toBe('<b>bold</b>')
    expect(w.find('.popup-body').text()).toBe('<script>alert(1)</script>')
    expect(w.find('b').exists()).toBe(false)
    bridge.emit('popup-hide', null)
    await nextTick()
    expect(root().classes()).not.toContain('show')
    expect(w.find('.popup-title').text()).toBe('<b>bold</b>')
  })

  it('drops both subscriptions when unmounted', async () => {
    expect(bridge.listening('popup-content')).toBe(true)
    w.unmount()
    expect(bridge.listening('popup-content')).toBe(false)
    expect(bridge.listening('popup-hide')).toBe(false)
    w = mount(PopupWindow) // for afterEach
  })
})
