import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { freshPage, flush, quietConsole } from './helpers/page.js'
import { setupListeners } from '../src/main/startup.js'
import { currentClip, audioSource, clipVolume } from '../src/main/playback.js'
import * as state from '../src/main/state.js'

let bridge, log, play
beforeEach(async () => {
  vi.useFakeTimers()
  bridge = freshPage()
  log = quietConsole()
  play = vi.spyOn(window.HTMLMediaElement.prototype, 'play').mockImplementation(() => Promise.resolve())
  vi.spyOn(window.HTMLMediaElement.prototype, 'pause').mockImplementation(() => {})
  await setupListeners()
})
afterEach(() => {
  bridge.restore()
  vi.useRealTimers()
})

const finished = () => bridge.callsOf('tts_finished').length
const audio = (extra = {}) => bridge.emit('tts-audio', { audio: 'UklGRg==', format: 'wav', volume: 80, ...extra })

describe('playback', () => {
  it.each([
    [{ audio: 'AAA', format: 'wav' }, 'data:audio/wav;base64,AAA'],
    [{ audio: 'BBB', format: 'mpeg' }, 'data:audio/mpeg;base64,BBB'],
    [{ audio: 'CCC' }, 'data:audio/wav;base64,CCC'],
  ])('source of %j', (payload, src) => expect(audioSource(payload)).toBe(src))

  it.each([
    [80, 0.8],
    [150, 1],
    [undefined, 1],
    [0, 0],
    [-5, 0],
    ['loud', 1],
  ])('volume %s plays at %s', (volume, want) => expect(clipVolume({ volume })).toBe(want))

  it('plays, shows 播放中, and answers tts_finished once at the end', async () => {
    audio({ volume: 0 })
    const clip = currentClip()
    expect(clip.src).toBe('data:audio/wav;base64,UklGRg==')
    expect(clip.volume).toBe(0)
    await flush()
    expect(state.ttsStatus.value).toBe('播放中')
    expect(finished()).toBe(0)
    clip.dispatchEvent(new Event('ended'))
    clip.dispatchEvent(new Event('ended'))
    await flush()
    expect(state.ttsStatus.value).toBe('')
    expect(finished()).toBe(1)
    expect(currentClip()).toBeNull()
  })

  it('a clip that fails to load answers at once', async () => {
    audio()
    const clip = currentClip()
    await flush()
    clip.dispatchEvent(new Event('error'))
    await flush()
    expect(state.ttsStatus.value).toBe('播放失败')
    expect(finished()).toBe(1)
    expect(currentClip()).toBeNull()
  })

  it('a clip the web view refuses answers at once and logs', async () => {
    play.mockImplementation(() => Promise.reject(new DOMException('autoplay denied', 'NotAllowedError')))
    bridge.answer('tts_finished', () => Promise.reject('nobody waits')) // ignored
    audio()
    await flush()
    expect(state.ttsStatus.value).toBe('播放失败: autoplay denied')
    expect(log.error.mock.calls[0][0]).toBe('播放音频失败')
    expect(finished()).toBe(1)
    expect(currentClip()).toBeNull()
  })

  it('a new clip replaces the playing one without answering for it', async () => {
    audio()
    const first = currentClip()
    await flush()
    audio({ audio: 'TkVX' })
    expect(first.pause).toHaveBeenCalled()
    first.dispatchEvent(new Event('ended'))
    await flush()
    expect(finished()).toBe(0)
    expect(currentClip().src).toContain('TkVX')
    currentClip().dispatchEvent(new Event('ended'))
    await flush()
    expect(finished()).toBe(1)
  })
})
