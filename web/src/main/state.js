// Page-wide state of the main page and the small operations on it that every
// view uses. Plain module-level reactive values: components read and write
// them directly.
import { ref, reactive } from 'vue'
import { invoke, Store, storedConsentAccepted } from '../bridge/index.js'
import { pushNotice } from './notices.js'
import { baseName } from './files.js'

export const DEFAULT_KEYWORDS = '评论,回复,消息,私信,点赞,收藏,关注,comment,reply,message,like,favorite,follow'

export function defaultConfig() {
  return {
    mode: 'local',
    local_port: 18765,
    mimo_api_key: '',
    voice: '冰糖',
    style_tag: '',
    auto_play: true,
    volume: 100,
    enabled: true,
    keywords: DEFAULT_KEYWORDS,
    keywords_enabled: true,
    file_port: 18765,
    file_save_dir: '',
    auto_accept_files: true,
  }
}

export function defaultLanInfo() {
  // `listening` stays null until the program has answered: unknown, not false.
  return {
    ip: '',
    port: 18765,
    mode: 'local',
    server: '',
    connect_string: '',
    pair_code: '',
    listening: null,
    service_error: '',
  }
}

export const config = reactive(defaultConfig())
export const messageList = ref([])
export const statusText = ref('初始化中...')
export const ttsStatus = ref('')
export const panelExpanded = ref(false)
export const docked = ref(false)
export const unreadCount = ref(0)
export const hasNew = ref(false)
export const activeTab = ref('messages')
export const settingsDirty = ref(false)
export const pairedMobiles = ref([])
export const activeTransfers = ref([])
// Ids of the transfers the user has cancelled whose last word (a final
// progress record) the program has not given yet: progress records still on
// their way must not bring such a row back.
export const cancelledByUser = new Set()
export const receivedFiles = ref([])
export const receiveRequests = ref([])
export const dragOver = ref(false)
export const pendingSendFiles = ref([])
export const stagedTempFiles = ref([])
// A staged copy of a dropped file has a safe name of its own on disk
// ("{ms}-{rand}_{name}"); the phone and the Files tab are given the name
// the file was dropped with. Staged path -> that name, until it is deleted.
export const stagedNames = new Map()
export const transferHistory = ref([])
export const lanInfo = reactive(defaultLanInfo())
export const lastPeerIp = ref('')
export const lastPeerTime = ref(0)
export const autostartEnabled = ref(false)
export const skin = ref('cat')
// The consent as the program found it stored when it opened the window:
// when accepted, the first picture is the bar rather than the gate.
// initLegal reads the store all the same and has the last word.
export const legalAccepted = ref(storedConsentAccepted())
export const showLegalGate = ref(!legalAccepted.value)

/** Puts every value back to its load-time state (tests). */
export function resetState() {
  for (const k of Object.keys(config)) delete config[k]
  Object.assign(config, defaultConfig())
  messageList.value = []
  statusText.value = '初始化中...'
  ttsStatus.value = ''
  panelExpanded.value = false
  docked.value = false
  unreadCount.value = 0
  hasNew.value = false
  activeTab.value = 'messages'
  settingsDirty.value = false
  pairedMobiles.value = []
  activeTransfers.value = []
  cancelledByUser.clear()
  receivedFiles.value = []
  receiveRequests.value = []
  dragOver.value = false
  pendingSendFiles.value = []
  stagedTempFiles.value = []
  stagedNames.clear()
  transferHistory.value = []
  Object.assign(lanInfo, defaultLanInfo())
  lastPeerIp.value = ''
  lastPeerTime.value = 0
  autostartEnabled.value = false
  skin.value = 'cat'
  legalAccepted.value = storedConsentAccepted()
  showLegalGate.value = !legalAccepted.value
  uiStorePromise = null
}

function logError(text, err) {
  console.error(text, err)
}

// ---- operations ----

export async function refreshPairedMobiles() {
  try {
    const list = await invoke('get_paired_mobiles')
    pairedMobiles.value = Array.isArray(list) ? list : []
  } catch (err) {
    logError('获取手机设备列表失败', err)
  }
}

export async function loadTransferHistory() {
  try {
    const list = await invoke('get_transfer_history')
    transferHistory.value = Array.isArray(list) ? [...list].reverse() : []
  } catch (err) {
    logError('加载传输历史失败', err)
  }
}

/** The name a file to send is shown and sent under. */
export function sendName(path) {
  return stagedNames.has(path) ? stagedNames.get(path) : baseName(path)
}

/** Removes a staged copy (errors ignored) and forgets its dropped name. */
export function deleteStagedFile(path) {
  stagedNames.delete(path)
  invoke('delete_temp_file', { path }).catch(() => {})
}

export async function sendFileToPhone(path, ip) {
  const args = { filePath: path, targetIp: ip || null }
  if (stagedNames.has(path)) args.fileName = stagedNames.get(path)
  try {
    return await invoke('send_file', args)
  } catch (err) {
    logError('发送文件失败', err)
    throw err
  }
}

export async function cancelTransfer(id) {
  cancelledByUser.add(id)
  for (const row of activeTransfers.value) if (row.id === id) row.status = 'cancelled'
  try {
    await invoke('cancel_file_transfer', { id })
  } catch (err) {
    // Nothing of that id runs (any more): no record of it is on its way.
    cancelledByUser.delete(id)
    logError('取消传输失败', err)
  }
}

export async function clearTransferHistory() {
  try {
    await invoke('clear_transfer_history')
    transferHistory.value = []
  } catch (err) {
    logError('清空传输历史失败', err)
    throw err
  }
}

export async function openFile(path) {
  try {
    await invoke('open_file', { path })
  } catch (err) {
    logError('打开文件失败', err)
    pushNotice('打开失败', String(err))
  }
}

export async function respondReceive(id, accept) {
  try {
    await invoke('respond_receive_request', { id, accept })
  } catch (err) {
    logError('响应接收确认失败', err)
  } finally {
    receiveRequests.value = receiveRequests.value.filter((r) => r.id !== id)
  }
}

export async function loadConfig() {
  let answer
  try {
    answer = await invoke('get_config')
  } catch (err) {
    logError('加载配置失败', err)
    statusText.value = '加载配置失败'
    return
  }
  if (answer && typeof answer === 'object') Object.assign(config, answer)
  await loadLanInfo()
}

export async function loadLanInfo() {
  try {
    const info = await invoke('get_lan_info')
    if (info && typeof info === 'object') Object.assign(lanInfo, info)
  } catch (err) {
    logError('获取本地连接信息失败', err)
  }
}

export async function saveConfig() {
  try {
    await invoke('save_config', { cfg: { ...config } })
  } catch (err) {
    logError('保存配置失败', err)
    statusText.value = `保存失败: ${err}`
    throw err
  }
  await loadLanInfo()
}

export async function startMonitor() {
  try {
    await invoke('start_monitor')
  } catch (err) {
    logError('启动监控失败', err)
    statusText.value = '启动监控失败'
  }
}

export async function expandFromDock() {
  try {
    await invoke('snap_expand')
    docked.value = false
    panelExpanded.value = true
    unreadCount.value = 0
    hasNew.value = false
  } catch (err) {
    logError('展开失败', err)
  }
}

export async function collapseToEdge() {
  try {
    await invoke('collapse_or_snap', { toSnap: true })
    panelExpanded.value = false
    docked.value = true
  } catch (err) {
    logError('收起失败', err)
  }
}

export async function togglePanel(expanded) {
  const next = typeof expanded === 'boolean' ? expanded : !panelExpanded.value
  panelExpanded.value = next
  try {
    await invoke('toggle_panel', { expanded: next })
    if (next) {
      unreadCount.value = 0
      hasNew.value = false
    }
  } catch (err) {
    logError('切换面板失败', err)
  }
}

/** Leaves the tab or the bar for the panel that shows the offer dialog. */
export async function openForReceive() {
  try {
    await invoke('unsnap')
  } catch {
    // the panel opens all the same
  }
  await togglePanel(true)
}

export async function dragWindow() {
  try {
    await invoke('drag_window')
  } catch (err) {
    logError('拖动失败', err)
  }
}

export async function minimizeToTray() {
  try {
    await invoke('minimize_to_tray')
  } catch (err) {
    logError('最小化失败', err)
  }
}

/** Not caught on purpose: a failure ends on the error overlay. */
export function quitApp() {
  return invoke('quit_app')
}

export async function loadAutostart() {
  try {
    autostartEnabled.value = !!(await invoke('get_autostart'))
  } catch (err) {
    logError('加载自启状态失败:', err)
  }
}

export async function setAutostart(enabled) {
  try {
    await invoke('set_autostart', { enabled })
    autostartEnabled.value = enabled
  } catch (err) {
    logError('设置自启失败:', err)
  }
}

// The page store "ui.json", opened once on first use and kept open.
let uiStorePromise = null
export function uiStore() {
  if (!uiStorePromise) {
    uiStorePromise = Store.load('ui.json')
    uiStorePromise.catch(() => {
      uiStorePromise = null
    })
  }
  return uiStorePromise
}

export async function loadSkin() {
  try {
    const store = await uiStore()
    const value = await store.get('floatSkin')
    if (typeof value === 'string' && value !== '') skin.value = value
  } catch {
    // No store: the default skin stays.
  }
}

export async function setSkin(key) {
  skin.value = key
  try {
    const store = await uiStore()
    await store.set('floatSkin', key)
    await store.save()
  } catch {
    // The choice holds for this run.
  }
}

export function deleteStagedFiles() {
  const paths = stagedTempFiles.value
  stagedTempFiles.value = []
  for (const path of paths) deleteStagedFile(path)
}

export function formatSize(bytes) {
  const n = Number(bytes) || 0
  if (n < 1024) return `${n} B`
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`
  if (n < 1024 * 1024 * 1024) return `${(n / (1024 * 1024)).toFixed(1)} MB`
  return `${(n / (1024 * 1024 * 1024)).toFixed(2)} GB`
}

// ---- skins and status dot ----

const ANIMAL_SKINS = { cat: '/skins/cat.png', dog: '/skins/dog.png', frog: '/skins/frog.png' }

/** The picture of a skin key: an animal, or the bell for anything else. */
export function skinPicture(key) {
  return ANIMAL_SKINS[key] || '/bell.png'
}

export function isAnimalSkin(key) {
  return Object.prototype.hasOwnProperty.call(ANIMAL_SKINS, key)
}

export function statusColor(text) {
  const t = String(text ?? '')
  if (t.includes('已连接')) return '#10b981'
  if (t.includes('连接') || t.includes('重连')) return '#f59e0b'
  return '#ef4444'
}
