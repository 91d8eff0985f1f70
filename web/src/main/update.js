// Update state, page-wide so that a download outlives the Settings tab.
import { ref } from 'vue'
import { invoke, getVersion, checkUpdate, relaunch, Channel } from '../bridge/index.js'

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

const MB = 1024 * 1024

function megabytes(bytes) {
  return (bytes / MB).toFixed(1)
}

function updateErrorText(err) {
  let text
  if (typeof err === 'string') text = err
  else {
    try {
      text = JSON.stringify(err) ?? String(err)
    } catch {
      text = String(err)
    }
  }
  return text.slice(0, 200)
}

/** The button "检查更新": asks the updater whether a newer version is offered. */
export async function checkForUpdate() {
  if (checkRunning.value) return
  checkRunning.value = true
  updateStatus.value = '正在检查更新...'
  downloadPercent.value = 0
  try {
    const version = await getVersion()
    if (typeof version === 'string' && version) appVersion.value = version
    const update = await checkUpdate()
    if (update) {
      pendingUpdate.value = update
      updateOffered.value = true
      updateInfo.value = { version: update.version, notes: update.body ?? '' }
      updateStatus.value = `发现新版本 v${update.version}`
    } else {
      pendingUpdate.value = null
      updateOffered.value = false
      updateInfo.value = null
      updateStatus.value = '已是最新版本'
    }
  } catch (err) {
    console.error('检查更新失败', err)
    updateStatus.value = `检查更新失败: ${err}`
  } finally {
    checkRunning.value = false
  }
}

/** Downloads the offered package with its progress reports. */
async function downloadUpdate(update, onEvent) {
  const channel = new Channel(onEvent)
  try {
    await invoke('plugin:updater|download', { rid: update.rid, onEvent: channel })
  } finally {
    channel.close()
  }
}

/** The button "更新并安装": download, install (after the signature check), restart. */
export async function downloadAndInstallUpdate() {
  const update = pendingUpdate.value
  if (!update || downloadRunning.value) return
  downloadRunning.value = true
  downloadPercent.value = 0
  updateStatus.value = '开始下载...'
  let downloaded = 0
  let total = 0
  try {
    await downloadUpdate(update, (message) => {
      const data = message?.data ?? {}
      switch (message?.event) {
        case 'Started':
          total = Number(data.contentLength) > 0 ? Number(data.contentLength) : 0
          updateStatus.value = `下载中 0% (共${megabytes(total)}MB)`
          break
        case 'Progress':
          downloaded += Number(data.chunkLength) || 0
          if (total > 0) {
            downloadPercent.value = Math.min(100, Math.floor((downloaded / total) * 100))
            updateStatus.value = `下载中 ${downloadPercent.value}%`
          }
          break
        case 'Finished':
          updateStatus.value = `下载完成 ${megabytes(downloaded)}MB`
          break
      }
    })
    updateStatus.value = '正在运行安装程序...'
    await invoke('plugin:updater|install', { rid: update.rid })
    updateStatus.value = '安装完成，正在重启...'
    await relaunch()
  } catch (err) {
    downloadRunning.value = false
    updateStatus.value = `更新失败: ${updateErrorText(err)}`
  }
}

/** For tests: every update value back to its load-time state. */
export function resetUpdateState() {
  appVersion.value = '0.1.0'
  updateControlsShown.value = true
  updateStatus.value = ''
  updateOffered.value = false
  updateInfo.value = null
  downloadPercent.value = 0
  downloadRunning.value = false
  pendingUpdate.value = null
  checkRunning.value = false
}
