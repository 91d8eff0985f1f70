// Update state, page-wide so that a download outlives the Settings tab.
import { ref } from 'vue'
import { invoke, getVersion } from '../bridge/index.js'

export const appVersion = ref('0.1.0')
export const updateControlsShown = ref(true)
export const updateStatus = ref('')
export const updateOffered = ref(false)
export const updateInfo = ref(null)
export const downloadPercent = ref(0)
export const downloadRunning = ref(false)
export const pendingUpdate = ref(null)
export const checkRunning = ref(false)

/** At page load: the Store-install flag and the application version. */
export function loadAppInfo() {
  invoke('ismsix')
    .then((isStore) => {
      if (isStore === true) updateControlsShown.value = false
    })
    .catch(() => {})
  getVersion()
    .then((v) => {
      if (typeof v === 'string' && v) appVersion.value = v
    })
    .catch(() => {})
}
