import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { freshPage, flush, never, quietConsole } from './helpers/page.js'
import { runStartupChain, setupListeners, EVENT_TABLE } from '../src/main/startup.js'
import * as state from '../src/main/state.js'

let bridge, log
beforeEach(() => {
  vi.useFakeTimers()
  bridge = freshPage()
  bridge.setStore('legal.json', { accepted: true })
  log = quietConsole()
})
afterEach(() => {
  bridge.restore()
  vi.useRealTimers()
})

const order = () => bridge.calls.map((c) => c.cmd).filter((c) => !c.startsWith('plugin:'))
const warnings = () => log.warn.mock.calls.map((c) => String(c[0]))

describe('start-up chain', () => {
  it('runs the five steps in order without warnings when all answer', async () => {
    const done = runStartupChain()
    await vi.runAllTimersAsync()
    await done
    expect(order()).toEqual([
      'get_config',
      'get_lan_info',
      'get_transfer_history',
      'get_paired_mobiles',
      'start_monitor',
    ])
    expect(warnings()).toEqual([])
    expect(state.showLegalGate.value).toBe(false)
    expect(state.config.pair_code).toBe('123456')
    expect(state.config.voice).toBe('冰糖') // page default kept where the answer has no key
    expect(state.lanInfo.ip).toBe('192.168.1.20')
  })

  it.each([
    ['get_config', 'loadConfig', 3000],
    ['get_paired_mobiles', 'refreshPairedMobiles', 3000],
    ['start_monitor', 'startMonitor', 5000],
  ])('leaves %s after its limit with one warning and goes on', async (cmd, step, limit) => {
    bridge.answer(cmd, never)
    const done = runStartupChain()
    await flush(50)
    await vi.advanceTimersByTimeAsync(limit - 1)
    expect(warnings()).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(warnings()).toEqual([`${step} 超时（>${limit}ms），跳过`])
    await vi.runAllTimersAsync()
    await done
    expect(order()).toContain('start_monitor')
  })

  it('logs a failing step and keeps its effect on the status line', async () => {
    bridge.answer('get_config', () => Promise.reject('store broken'))
    bridge.answer('start_monitor', () => Promise.reject('bind failed'))
    const done = runStartupChain()
    await vi.runAllTimersAsync()
    await done
    expect(state.statusText.value).toBe('启动监控失败')
    expect(order()).not.toContain('get_lan_info')
    expect(log.error.mock.calls.map((c) => c[0])).toEqual(['加载配置失败', '启动监控失败'])
    expect(state.config.pair_code).toBeUndefined()
  })

  it('logs a step that throws as failed', async () => {
    bridge.answer('plugin:event|listen', () => Promise.reject('denied'))
    const done = runStartupChain()
    await vi.runAllTimersAsync()
    await done
    expect(log.warn).toHaveBeenCalledWith('setupListeners 失败:', 'denied')
    expect(order()).toContain('start_monitor')
  })

  it('a late step still lands its effect after the chain moved on', async () => {
    let answerConfig
    bridge.answer('get_config', () => new Promise((r) => (answerConfig = r)))
    const done = runStartupChain()
    await vi.advanceTimersByTimeAsync(3000)
    expect(warnings()).toEqual(['loadConfig 超时（>3000ms），跳过'])
    answerConfig({ keywords: 'abc' })
    await vi.runAllTimersAsync()
    await done
    expect(state.config.keywords).toBe('abc')
  })
})

describe('setupListeners', () => {
  it('subscribes every event of the table once, also when run twice', async () => {
    await setupListeners()
    await setupListeners()
    for (const [event] of EVENT_TABLE) expect(bridge.listenerCount(event)).toBe(1)
    expect(EVENT_TABLE.map(([e]) => e)).toEqual([
      'new-message',
      'subscription-status',
      'peer-connected',
      'peer-disconnected',
      'tts-audio',
      'tts-status',
      'tts-error',
      'snapped',
      'expanded',
      'popup-cancel',
      'file-transfer-progress',
      'file-received',
      'mobile-discovered',
      'paired-mobiles-updated',
      'file-receive-request',
      'transfer-history-updated',
      'file-transfer-complete',
    ])
  })

  it('misses events sent before it subscribed', async () => {
    bridge.emit('new-message', { id: 'a', title: '评论', message: 'x', time: 1 })
    await setupListeners()
    bridge.emit('new-message', { id: 'b', title: '评论', message: 'y', time: 2 })
    expect(state.messageList.value.map((m) => m.id)).toEqual(['b'])
  })

  it('applies the state events', async () => {
    await setupListeners()
    vi.setSystemTime(new Date(2030, 0, 2, 3, 4, 5))
    const cases = [
      ['subscription-status', '已连接 · 本地 WiFi 直连', () => state.statusText.value, '已连接 · 本地 WiFi 直连'],
      [
        'peer-connected',
        '192.168.1.9',
        () => [state.lastPeerIp.value, state.lastPeerTime.value],
        ['192.168.1.9', Math.floor(new Date(2030, 0, 2, 3, 4, 5).getTime() / 1000)],
      ],
      ['peer-disconnected', null, () => [state.lastPeerIp.value, state.lastPeerTime.value], ['', 0]],
      ['tts-status', '播放中（系统语音）', () => state.ttsStatus.value, '播放中（系统语音）'],
      ['tts-error', 'HTTP 401', () => state.ttsStatus.value, '播报失败: HTTP 401'],
    ]
    for (const [event, payload, read, want] of cases) {
      bridge.emit(event, payload)
      expect(read()).toEqual(want)
    }
  })

  it('follows snapped and expanded', async () => {
    await setupListeners()
    state.panelExpanded.value = true
    bridge.emit('snapped', true)
    expect([state.docked.value, state.panelExpanded.value]).toEqual([true, false])
    state.unreadCount.value = 4
    state.hasNew.value = true
    bridge.emit('snapped', false)
    bridge.emit('expanded', true)
    expect([state.docked.value, state.panelExpanded.value, state.unreadCount.value, state.hasNew.value]).toEqual([
      false,
      true,
      0,
      false,
    ])
  })

  it('keeps the newest 20 received files and refreshes lists on their events', async () => {
    await setupListeners()
    for (let i = 1; i <= 21; i++) bridge.emit('file-received', { filename: `f${i}` })
    expect(state.receivedFiles.value).toHaveLength(20)
    expect(state.receivedFiles.value[0].filename).toBe('f21')
    expect(state.receivedFiles.value.at(-1).filename).toBe('f2')
    const before = bridge.callsOf('get_paired_mobiles').length
    bridge.emit('mobile-discovered', { ip: '1.2.3.4' })
    bridge.emit('paired-mobiles-updated', null)
    bridge.answer('get_transfer_history', [{ filename: 'old' }, { filename: 'new' }])
    bridge.emit('transfer-history-updated', null)
    await flush()
    expect(bridge.callsOf('get_paired_mobiles').length).toBe(before + 2)
    expect(state.transferHistory.value.map((r) => r.filename)).toEqual(['new', 'old'])
  })
})

describe('incoming-file requests', () => {
  it('queues requests, undocks, opens the panel, and removes each after its answer', async () => {
    await setupListeners()
    state.showLegalGate.value = false // consent given
    state.docked.value = true
    bridge.answer('respond_receive_request', ({ id }) => (id === 'recv-1' ? Promise.reject('请求已过期') : null))
    bridge.emit('file-receive-request', { id: 'recv-1', filename: 'a.txt', size: 10, source_ip: '10.0.0.2' })
    bridge.emit('file-receive-request', { id: 'recv-2', filename: 'b.txt', size: 20, source_ip: '10.0.0.2' })
    await flush()
    expect(bridge.callsOf('unsnap')).toHaveLength(2)
    expect(bridge.callsOf('toggle_panel').at(-1).args).toEqual({ expanded: true })
    expect(state.panelExpanded.value).toBe(true)
    expect(state.receiveRequests.value.map((r) => r.id)).toEqual(['recv-1', 'recv-2'])
    await state.respondReceive('recv-1', true)
    expect(state.receiveRequests.value.map((r) => r.id)).toEqual(['recv-2'])
    await state.respondReceive('recv-2', false)
    expect(state.receiveRequests.value).toEqual([])
    expect(bridge.callsOf('respond_receive_request').map((c) => c.args)).toEqual([
      { id: 'recv-1', accept: true },
      { id: 'recv-2', accept: false },
    ])
  })
})
