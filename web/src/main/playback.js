// Playback of the speech clips the program sends as tts-audio, answered with
// tts_finished when the clip ends, fails or is refused.
import { invoke, errorText } from '../bridge/index.js'
import { ttsStatus } from './state.js'

let current = null

function detach(audio) {
  audio.onended = null
  audio.onerror = null
}

/** Stops the playing clip without telling the program (a newer clip replaces it, or the page goes). */
export function stopPlayback() {
  if (!current) return
  const audio = current
  current = null
  detach(audio)
  try {
    audio.pause()
  } catch {
    // nothing to stop
  }
}

export function audioSource(payload) {
  const data = typeof payload?.audio === 'string' ? payload.audio : ''
  const format = typeof payload?.format === 'string' && payload.format !== '' ? payload.format : 'wav'
  return format === 'wav' ? `data:audio/wav;base64,${data}` : `data:audio/${format};base64,${data}`
}

export function clipVolume(payload) {
  const percent = payload?.volume == null ? 100 : Number(payload.volume)
  if (!Number.isFinite(percent)) return 1
  return Math.min(1, Math.max(0, percent / 100))
}

export function playTtsAudio(payload) {
  stopPlayback()
  const audio = new Audio(audioSource(payload))
  audio.volume = clipVolume(payload)
  current = audio

  // One answer per clip, whichever of end, error and refusal comes first.
  let answered = false
  const finished = () => {
    if (answered) return
    answered = true
    invoke('tts_finished').catch(() => {})
  }
  const forget = () => {
    detach(audio)
    if (current === audio) current = null
  }

  audio.onended = () => {
    ttsStatus.value = ''
    finished()
    forget()
  }
  audio.onerror = () => {
    ttsStatus.value = '播放失败'
    finished()
    forget()
  }

  let started
  try {
    started = audio.play()
  } catch (err) {
    started = Promise.reject(err)
  }
  Promise.resolve(started).then(
    () => {
      if (current === audio) ttsStatus.value = '播放中'
    },
    (err) => {
      // A clip already answered or replaced by a newer one is left alone.
      if (current !== audio) return
      const text = errorText(err)
      console.error('播放音频失败', err)
      ttsStatus.value = `播放失败: ${text}`
      finished()
      forget()
    },
  )
}

/** For tests: the clip on play. */
export function currentClip() {
  return current
}
