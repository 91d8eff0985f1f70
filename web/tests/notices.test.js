import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { openListeningPage, closeListeningPage, flush } from './helpers/page.js'
import { pushNotice, noticeState } from '../src/main/notices.js'

let bridge, log
beforeEach(async () => {
  ;({ bridge, log } = await openListeningPage())
})
afterEach(() => {
  closeListeningPage(bridge)
})

const bubble = () =>
  bridge.calls
    .filter((c) => c.cmd === 'show_popup' || c.cmd === 'hide_popup')
    .map((c) => (c.cmd === 'show_popup' ? c.args.title : 'hide'))

describe('notice queue', () => {
  it('shows seven pushed at once: first now, second dropped, the rest every 3000 ms', async () => {
    for (let i = 1; i <= 7; i++) pushNotice(`n${i}`, 'text')
    expect(bubble()).toEqual(['n1'])
    expect(noticeState()).toEqual({ waiting: 5, busy: true, timerPending: true })
    for (const want of ['n3', 'n4', 'n5', 'n6', 'n7']) {
      await vi.advanceTimersByTimeAsync(2999)
      expect(bubble().at(-1)).not.toBe(want)
      await vi.advanceTimersByTimeAsync(1)
      expect(bubble().at(-1)).toBe(want)
    }
    await vi.advanceTimersByTimeAsync(3000)
    expect(bubble()).toEqual(['n1', 'n3', 'n4', 'n5', 'n6', 'n7', 'hide'])
    expect(noticeState()).toEqual({ waiting: 0, busy: false, timerPending: false })
    expect(bridge.callsOf('show_popup')[0].args).toEqual({ title: 'n1', message: 'text' })
  })

  it('empties on popup-cancel and hides the bubble', async () => {
    pushNotice('a', '1')
    pushNotice('b', '2')
    pushNotice('c', '3')
    bridge.emit('popup-cancel', null)
    expect(noticeState()).toEqual({ waiting: 0, busy: false, timerPending: false })
    await vi.advanceTimersByTimeAsync(10000)
    expect(bubble()).toEqual(['a', 'hide'])
    pushNotice('d', '4') // a new notice shows at once again
    expect(bubble().at(-1)).toBe('d')
  })

  it('goes on when show_popup and hide_popup fail', async () => {
    bridge.answer('show_popup', () => Promise.reject('no window'))
    bridge.answer('hide_popup', () => Promise.reject('no window'))
    pushNotice('a', '1')
    pushNotice('b', '2')
    await flush()
    expect(log.error).toHaveBeenCalledWith('[POPUP] show_popup error:', 'no window')
    await vi.advanceTimersByTimeAsync(6000)
    expect(bubble()).toEqual(['a', 'b', 'hide'])
  })
})
