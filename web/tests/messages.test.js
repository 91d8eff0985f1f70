import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { openListeningPage, closeListeningPage } from './helpers/page.js'
import { keywordHits, passesKeywordFilter, formatTime, tagColour, speakMessage } from '../src/main/messages.js'
import * as state from '../src/main/state.js'
import MessageList from '../src/main/components/MessageList.vue'
import FloatingBar from '../src/main/components/FloatingBar.vue'

let bridge, log
beforeEach(async () => {
  ;({ bridge, log } = await openListeningPage())
})
afterEach(() => {
  closeListeningPage(bridge)
})

let seq = 0
const msg = (title, message, extra = {}) => ({
  id: `id-${++seq}`,
  title,
  message,
  time: 1700000000,
  package: 'p',
  ...extra,
})
const listed = () => state.messageList.value.map((m) => m.title)

describe('keyword filter and tags', () => {
  it.each([
    // [keywords, enabled, text, hits, passes]
    [undefined, true, '张三 评论了你的视频', ['评论'], true],
    [undefined, true, '今天天气不错', [], false],
    [undefined, false, '今天天气不错', [], true],
    [undefined, true, 'New COMMENT and a Reply', ['comment', 'reply'], true],
    [undefined, true, 'unlikely', ['like'], true], // no word boundaries
    ['', true, '评论', [], false],
    [' , ,', true, '评论', [], false],
    ['VIP, 评论 ', true, '来自vip的评论', ['vip', '评论'], true],
  ])('keywords %j, filter %s: %s', (keywords, enabled, text, hits, passes) => {
    if (keywords !== undefined) state.config.keywords = keywords
    state.config.keywords_enabled = enabled
    expect(keywordHits(text)).toEqual(hits)
    expect(passesKeywordFilter(text)).toBe(passes)
  })

  it.each([
    ['评论', '#FF6B81'],
    ['reply', '#FF9F43'],
    ['message', '#54A0FF'],
    ['dm', '#5F27CD'],
    ['点赞', '#FF4757'],
    ['bookmark', '#FFA502'],
    ['follow', '#2ED573'],
    ['vip', '#6366f1'],
  ])('tag colour of %s', (k, c) => expect(tagColour(k)).toBe(c))
})

describe('new-message', () => {
  it('lists matching messages newest first, drops others and duplicates', () => {
    bridge.emit('new-message', msg('小王', '评论了你'))
    bridge.emit('new-message', msg('天气', '晴'))
    const dup = msg('小李', '回复了你')
    bridge.emit('new-message', dup)
    bridge.emit('new-message', { ...dup, title: 'again' })
    expect(listed()).toEqual(['小李', '小王'])
    expect(state.unreadCount.value).toBe(2)
    expect(state.hasNew.value).toBe(true)
    expect(bridge.callsOf('show_popup')[0].args).toEqual({ title: '小王', message: '评论了你' })
  })

  it('keeps 50 and counts nothing while the panel is open', () => {
    state.config.keywords_enabled = false
    state.panelExpanded.value = true
    for (let i = 1; i <= 51; i++) bridge.emit('new-message', msg(`t${i}`, 'x'))
    expect(state.messageList.value).toHaveLength(50)
    expect(listed()[0]).toBe('t51')
    expect(listed().at(-1)).toBe('t2')
    expect(state.unreadCount.value).toBe(0)
    expect(state.hasNew.value).toBe(false)
  })

  it('survives bad payloads', () => {
    state.config.keywords_enabled = false
    const huge = '评'.repeat(200000)
    const payloads = [
      null,
      'text',
      [1, 2],
      {},
      { id: 7, title: 123, message: null, time: 'soon' },
      { title: { html: '<b>x</b>' }, message: ['a'] },
      { id: 'big', title: huge, message: '评论' },
    ]
    for (const p of payloads) bridge.emit('new-message', p)
    const list = state.messageList.value
    expect(list.map((m) => m.title.length)).toEqual([200000, 0, '123'.length, 0])
    expect(list[2]).toMatchObject({ id: 7, title: '123', message: '' })
    expect(Number.isFinite(list[2].time)).toBe(true)
    // Records without an id are kept apart, not taken for duplicates.
    expect(new Set(list.map((m) => m.key)).size).toBe(4)
    expect(log.warn).toHaveBeenCalledTimes(3)
  })

  it('drops everything with the filter on and an empty keyword list', () => {
    state.config.keywords = ''
    bridge.emit('new-message', msg('评论', '评论'))
    expect(state.messageList.value).toEqual([])
    expect(bridge.callsOf('show_popup')).toEqual([])
  })
})

describe('formatTime', () => {
  it('shows the time today and the date before', () => {
    vi.setSystemTime(new Date(2031, 4, 20, 15, 0, 0))
    const today = new Date(2031, 4, 20, 9, 5, 0).getTime() / 1000
    const earlier = new Date(2031, 0, 3, 23, 59, 0).getTime() / 1000
    expect(formatTime(today)).toBe('09:05')
    expect(formatTime(earlier)).toBe('1/3 23:59')
    expect(formatTime('x')).toBe('')
  })
})

describe('MessageList', () => {
  it('shows cards with tags, colours and the matched class; text never as markup', async () => {
    state.config.keywords_enabled = false
    bridge.emit('new-message', msg('<img src=x onerror=alert(1)>', 'Reply 评论'))
    bridge.emit('new-message', msg('plain', 'nothing'))
    const w = mount(MessageList)
    await nextTick()
    const cards = w.findAll('.msg-card')
    expect(cards).toHaveLength(2)
    expect(cards[0].classes()).not.toContain('msg-matched')
    expect(cards[1].classes()).toContain('msg-matched')
    const tags = cards[1].findAll('.msg-tag')
    expect(tags.map((t) => t.text())).toEqual(['评论', 'reply'])
    expect(tags[0].attributes('style')).toContain('color: rgb(255, 107, 129)')
    expect(cards[1].find('.msg-title').text()).toBe('<img src=x onerror=alert(1)>')
    expect(w.find('img').exists()).toBe(false)
    w.unmount()
  })

  it('shows the empty state and the speech line', async () => {
    const w = mount(MessageList)
    expect(w.find('.empty').text()).toContain('还没有收到消息')
    expect(w.find('.empty').text()).toContain('仅接收包含关键词的通知')
    state.config.keywords_enabled = false
    state.ttsStatus.value = '正在合成语音...'
    await nextTick()
    expect(w.find('.empty').text()).toContain('手机端推送后会显示在这里')
    expect(w.find('.tts-status').text()).toBe('正在合成语音...')
    w.unmount()
  })

  it('disables speaking while speech is busy and reports a failure', async () => {
    state.config.keywords_enabled = false
    bridge.emit('new-message', msg('标题', '正文'))
    const w = mount(MessageList)
    let finish
    bridge.answer('speak_text', () => new Promise((_, reject) => (finish = reject)))
    await w.find('.speak').trigger('click')
    expect(bridge.callsOf('speak_text')[0].args).toEqual({ text: '标题。正文' })
    expect(state.ttsStatus.value).toBe('合成中...')
    await nextTick()
    expect(w.find('.speak').attributes('disabled')).toBeDefined()
    expect(w.find('.speak').attributes('aria-label')).toBe('播报中，请稍候')
    await speakMessage(state.messageList.value[0]) // ignored while busy
    expect(bridge.callsOf('speak_text')).toHaveLength(1)
    finish('no key')
    await vi.runAllTimersAsync()
    expect(state.ttsStatus.value).toBe('播报失败: no key')
    w.unmount()
  })
})

describe('FloatingBar', () => {
  it.each([
    ['a'.repeat(28), 'a'.repeat(28)],
    ['b'.repeat(29), 'b'.repeat(28) + '...'],
    // The 28th unit would be the first half of a surrogate pair: cut before the pair.
    ['c'.repeat(27) + '😀😀', 'c'.repeat(27) + '...'],
    ['c'.repeat(26) + '😀😀', 'c'.repeat(26) + '😀...'],
    ['😀'.repeat(15), '😀'.repeat(14) + '...'],
    // A flag is one character of four units: never half of it.
    ['d'.repeat(26) + '🇨🇳x', 'd'.repeat(26) + '...'],
  ])('previews the newest message: %s', async (text, shown) => {
    state.config.keywords_enabled = false
    const w = mount(FloatingBar)
    expect(w.find('.preview').text()).toBe('暂无消息')
    bridge.emit('new-message', msg('t', text))
    await nextTick()
    expect(w.find('.preview').text()).toBe(shown)
    w.unmount()
  })

  it('bounces the ball and rings while a message is new', async () => {
    const w = mount(FloatingBar)
    for (const fresh of [true, false, true]) {
      state.hasNew.value = fresh
      await nextTick()
      expect(w.find('.ball').classes('bounce-burst')).toBe(fresh)
      expect(w.find('.pulse').exists()).toBe(fresh)
    }
    w.unmount()
  })

  it('bounces in bursts with a rest between them while a message stays new', async () => {
    const w = mount(FloatingBar)
    const ring = () => w.find('.pulse')
    const seen = () => ({
      bounce: w.find('.ball').classes('bounce-burst'),
      ring: ring().exists() && ring().classes('pulse-burst') && !ring().classes('pulse-rest'),
    })
    state.hasNew.value = true
    await nextTick()
    expect(seen()).toEqual({ bounce: true, ring: true })
    // The burst ends with the ring's last pulse; the ball then rests 5.6 s.
    for (let burst = 0; burst < 2; burst++) {
      await w.find('.pulse').trigger('animationend')
      expect(seen()).toEqual({ bounce: false, ring: false })
      await vi.advanceTimersByTimeAsync(5599)
      expect(seen()).toEqual({ bounce: false, ring: false })
      await vi.advanceTimersByTimeAsync(1)
      expect(seen()).toEqual({ bounce: true, ring: true })
    }
    // Read during a rest: the rest ends quietly, and the next new message
    // starts with a burst at once.
    await w.find('.pulse').trigger('animationend')
    state.hasNew.value = false
    await nextTick()
    await vi.advanceTimersByTimeAsync(10000)
    expect(seen()).toEqual({ bounce: false, ring: false })
    state.hasNew.value = true
    await nextTick()
    expect(seen()).toEqual({ bounce: true, ring: true })
    w.unmount()
  })

  it('shows the unread badge, 9+ above nine', async () => {
    state.unreadCount.value = 9
    const w = mount(FloatingBar)
    expect(w.find('.badge').text()).toBe('9')
    state.unreadCount.value = 10
    await nextTick()
    expect(w.find('.badge').text()).toBe('9+')
    w.unmount()
  })

  it('runs drag on a press, but not from its buttons', async () => {
    const w = mount(FloatingBar)
    await w.find('.bar').trigger('mousedown', { button: 0 })
    await w.find('.actions').trigger('mousedown', { button: 0 })
    expect(bridge.callsOf('drag_window')).toHaveLength(1)
    await w.findAll('.action')[1].trigger('click')
    expect(bridge.callsOf('minimize_to_tray')).toHaveLength(1)
    await w.find('.info').trigger('click')
    expect(bridge.callsOf('toggle_panel').at(-1).args).toEqual({ expanded: true })
    w.unmount()
  })
})
