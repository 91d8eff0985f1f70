// Playback of the speech clips the program sends as tts-audio.
export function playTtsAudio() {}
export function stopPlayback() {}
