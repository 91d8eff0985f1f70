import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { openListeningPage, closeListeningPage, flush } from './helpers/page.js'
import { sendProgressPercent, shownSendPercent, transferCompleteTitle } from '../src/main/messages.js'
import * as state from '../src/main/state.js'
import FloatingBar from '../src/main/components/FloatingBar.vue'
import FileTransfer from '../src/main/components/files/FileTransfer.vue'

let bridge, log
beforeEach(async () => {
  ;({ bridge, log } = await openListeningPage())
})
afterEach(() => {
  closeListeningPage(bridge)
  delete globalThis.Notification
})

const rows = () => state.activeTransfers.value.map((r) => `${r.id ?? r.filename}:${r.status}`)
const progress = (p) => bridge.emit('file-transfer-progress', p)

describe('transfers in progress', () => {
  it('replaces rows by id, or by file name and direction, and removes final ones 5000 ms later', async () => {
    progress({ id: 'out-1', filename: 'a.bin', size: 100, sent: 10, status: 'sending', direction: 'outgoing' })
    progress({ filename: 'b.bin', size: 50, sent: 0, status: 'receiving', direction: 'incoming' })
    progress({ filename: 'b.bin', size: 50, sent: 0, status: 'sending', direction: 'outgoing' })
    progress({ id: 'out-1', filename: 'a.bin', size: 100, sent: 60, status: 'sending', direction: 'outgoing' })
    progress({ filename: 'b.bin', size: 50, sent: 50, status: 'completed', direction: 'incoming' })
    expect(rows()).toEqual(['out-1:sending', 'b.bin:completed', 'b.bin:sending'])
    await vi.advanceTimersByTimeAsync(4999)
    expect(rows()).toHaveLength(3)
    await vi.advanceTimersByTimeAsync(1)
    expect(rows()).toEqual(['out-1:sending', 'b.bin:sending'])
  })

  it('cancelTransfer marks the row first, then asks the program', async () => {
    progress({ id: 'in-9', filename: 'c', size: 9, sent: 1, status: 'receiving', direction: 'incoming' })
    bridge.answer('cancel_file_transfer', () => Promise.reject('传输不存在'))
    await state.cancelTransfer('in-9')
    expect(rows()).toEqual(['in-9:cancelled'])
    expect(log.error).toHaveBeenCalledWith('取消传输失败', '传输不存在')
  })

  it('a cancelled send leaves the running card at once, and progress still on its way does not bring it back', async () => {
    const w = mount(FileTransfer)
    const send = (id, sent, status = 'sending') =>
      progress({ id, filename: `${id}.bin`, size: 1000, sent, status, direction: 'outgoing', target: '10.0.0.2' })
    send('out-7', 100)
    send('out-8', 100)
    await flush()
    expect(w.findAll('.run-row')).toHaveLength(2)
    await w.findAll('.cancel-btn')[0].trigger('click')
    expect(w.findAll('.run-row')).toHaveLength(1)
    expect(bridge.callsOf('cancel_file_transfer').map((c) => c.args)).toEqual([{ id: 'out-7' }])

    // Reports the program sent before it saw the cancel; the other send goes on.
    for (const sent of [200, 300]) {
      send('out-7', sent)
      send('out-8', sent)
      await flush()
      expect(w.findAll('.run-row').map((r) => r.find('.run-name').text())).toEqual(['out-8.bin'])
      expect(rows()).toEqual(['out-7:cancelled', 'out-8:sending'])
    }
    // The program's last word, then the row goes 5000 ms later.
    send('out-7', 0, 'cancelled')
    await flush()
    expect(rows()).toEqual(['out-7:cancelled', 'out-8:sending'])
    await vi.advanceTimersByTimeAsync(5000)
    expect(rows()).toEqual(['out-8:sending'])
    w.unmount()
  })

  it('a cancel the program refuses lets the records of that transfer through again', async () => {
    bridge.answer('cancel_file_transfer', () => Promise.reject('未找到进行中的传输'))
    progress({ id: 'in-3', filename: 'd', size: 10, sent: 2, status: 'receiving', direction: 'incoming' })
    await state.cancelTransfer('in-3')
    expect(rows()).toEqual(['in-3:cancelled'])
    progress({ id: 'in-3', filename: 'd', size: 10, sent: 10, status: 'completed', direction: 'incoming' })
    expect(rows()).toEqual(['in-3:completed'])
    expect(state.cancelledByUser.size).toBe(0)
  })

  it('computes the send percentage over outgoing sending rows', () => {
    const cases = [
      [[], 0],
      [[{ id: 1, direction: 'outgoing', status: 'sending', size: 200, sent: 50 }], 25],
      [
        [
          { id: 1, direction: 'outgoing', status: 'sending', size: 3, sent: 2 },
          { id: 2, direction: 'outgoing', status: 'sending', size: 10, sent: 9 },
        ],
        90,
      ],
      [[{ id: 1, direction: 'incoming', status: 'sending', size: 10, sent: 9 }], 0],
      [[{ id: 1, direction: 'outgoing', status: 'completed', size: 10, sent: 10 }], 0],
      [[{ id: 1, direction: 'outgoing', status: 'sending', size: 0, sent: 10 }], 0],
      [[{ id: 1, direction: 'outgoing', status: 'sending', size: 10, sent: 30 }], 100],
    ]
    for (const [list, want] of cases) {
      state.activeTransfers.value = list
      expect(sendProgressPercent.value).toBe(want)
    }
  })

  it('the bar holds the last percentage 1500 ms, and a new one cancels the return', async () => {
    const w = mount(FloatingBar)
    const send = (sent, status = 'sending') =>
      progress({ id: 'out-1', filename: 'a', size: 100, sent, status, direction: 'outgoing' })
    send(40)
    await nextTick()
    expect(w.find('.progress-inner').text()).toBe('40%')
    send(100, 'completed')
    await nextTick()
    await vi.advanceTimersByTimeAsync(1000)
    expect(shownSendPercent.value).toBe(40)
    progress({ id: 'out-2', filename: 'b', size: 100, sent: 70, status: 'sending', direction: 'outgoing' })
    await nextTick()
    await vi.advanceTimersByTimeAsync(1000)
    expect(w.find('.progress-inner').text()).toBe('70%')
    state.activeTransfers.value = []
    await nextTick()
    await vi.advanceTimersByTimeAsync(1499)
    expect(shownSendPercent.value).toBe(70)
    await vi.advanceTimersByTimeAsync(1)
    expect(w.find('.progress').exists()).toBe(false)
    expect(w.find('.skin-picture').attributes('src')).toBe('/skins/cat.png')
    w.unmount()
  })
})

describe('finished transfers', () => {
  it.each([
    ['completed', 'incoming', 'Pelno · 收到（1.5 KB）'],
    ['completed', 'outgoing', 'Pelno · 已发（1.5 KB）'],
    ['failed', 'incoming', 'Pelno · 发送失败（1.5 KB）'],
    ['cancelled', 'outgoing', 'Pelno · 已取消（1.5 KB）'],
    ['odd', 'incoming', 'Pelno · 收到（1.5 KB）'],
  ])('%s %s is titled %s', (status, direction, title) => {
    expect(transferCompleteTitle({ status, direction, size: 1536 })).toBe(title)
  })

  it('notices and notifies once permitted, asking only until it is granted', async () => {
    bridge.answer('plugin:notification|is_permission_granted', false)
    bridge.answer('plugin:notification|request_permission', 'denied')
    const done = {
      filename: 'photo.jpg',
      size: 2048,
      peer: '10.0.0.2',
      direction: 'incoming',
      status: 'completed',
      time: 1,
    }
    bridge.emit('file-transfer-complete', done)
    await flush()
    expect(bridge.callsOf('show_popup')[0].args).toEqual({ title: 'Pelno · 收到（2.0 KB）', message: 'photo.jpg' })
    expect(bridge.callsOf('plugin:notification|notify')).toEqual([])
    bridge.answer('plugin:notification|request_permission', 'granted')
    bridge.emit('file-transfer-complete', done)
    await flush()
    bridge.answer('plugin:notification|notify', () => Promise.reject('no daemon'))
    bridge.emit('file-transfer-complete', done)
    await flush()
    expect(bridge.callsOf('plugin:notification|request_permission')).toHaveLength(2)
    expect(bridge.callsOf('plugin:notification|notify').map((c) => c.args)).toEqual([
      { options: { title: 'Pelno · 收到（2.0 KB）', body: 'photo.jpg' } },
      { options: { title: 'Pelno · 收到（2.0 KB）', body: 'photo.jpg' } },
    ])
    expect(log.error).toHaveBeenCalledWith('[NOTIF] 发送失败', 'no daemon')
  })

  it('uses a decided web permission and counts errors as no', async () => {
    globalThis.Notification = { permission: 'granted' }
    bridge.emit('file-transfer-complete', { filename: 'x', size: 1, direction: 'outgoing', status: 'completed' })
    await flush()
    expect(bridge.callsOf('plugin:notification|is_permission_granted')).toEqual([])
    expect(bridge.callsOf('plugin:notification|notify')).toHaveLength(1)
  })
})

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [1073741824, '1.00 GB'],
    [5 * 1073741824 + 1073741824 / 4, '5.25 GB'],
  ])('%d bytes is %s', (n, text) => expect(state.formatSize(n)).toBe(text))
})
