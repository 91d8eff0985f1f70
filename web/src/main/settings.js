// The Settings tab's lists and the small edits it makes to the settings copy.
import { invoke } from '../bridge/index.js'
import { config, lanInfo, ttsStatus, settingsDirty, saveConfig, loadLanInfo } from './state.js'

export const voiceOptions = [
  { value: '冰糖', label: '冰糖', language: '中文', gender: '女' },
  { value: '茉莉', label: '茉莉', language: '中文', gender: '女' },
  { value: '苏打', label: '苏打', language: '中文', gender: '男' },
  { value: '白桦', label: '白桦', language: '中文', gender: '男' },
  { value: 'Mia', label: 'Mia', language: '英文', gender: '女' },
  { value: 'Chloe', label: 'Chloe', language: '英文', gender: '女' },
  { value: 'Milo', label: 'Milo', language: '英文', gender: '男' },
  { value: 'Dean', label: 'Dean', language: '英文', gender: '男' },
  { value: 'mimo_default', label: 'MiMo 默认', language: '随集群', gender: '—' },
]

export const styleTagGroups = [
  { name: '基础情绪', tags: ['开心', '悲伤', '愤怒', '恐惧', '惊讶', '兴奋', '委屈', '平静', '冷漠'] },
  { name: '复合情绪', tags: ['怅然', '欣慰', '无奈', '愧疚', '释然', '嫉妒', '厌倦', '忐忑', '动情'] },
  { name: '整体语调', tags: ['温柔', '高冷', '活泼', '严肃', '慵懒', '俏皮', '深沉', '干练', '凌厉'] },
  { name: '音色定位', tags: ['磁性', '醇厚', '清亮', '空灵', '稚嫩', '苍老', '甜美', '沙哑', '醇雅'] },
  { name: '人设腔调', tags: ['夹子音', '御姐音', '正太音', '大叔音', '台湾腔'] },
  { name: '方言', tags: ['东北话', '四川话', '河南话', '粤语'] },
  { name: '角色扮演', tags: ['孙悟空', '林黛玉'] },
  { name: '唱歌', tags: ['唱歌'] },
]

export const skinOptions = [
  { key: 'default', label: '默认', picture: '/bell.png' },
  { key: 'cat', label: '猫', picture: '/skins/cat.png' },
  { key: 'dog', label: '狗', picture: '/skins/dog.png' },
  { key: 'frog', label: '蛙', picture: '/skins/frog.png' },
]

// The phone app's download addresses are settings of the build.
export const downloadLinks = {
  official: import.meta.env.VITE_APK_URL || 'https://download.pelno.example/Pelno-latest.apk',
  cloudDrive: import.meta.env.VITE_APK_SHARE_URL || 'https://pan.quark.cn/s/pelno',
}

export function voiceOptionText(option) {
  return `${option.label}（${option.language} · ${option.gender}）`
}

// ---- style tags ----

/** The chosen style tags: split at blanks and at ASCII, full-width and enumeration commas. */
export function styleTagList(text) {
  return String(text ?? '')
    .trim()
    .split(/[\s,，、]+/)
    .filter((t) => t !== '')
}

export function addStyleTag(tag) {
  const t = String(tag ?? '').trim()
  if (t === '') return
  const current = String(config.style_tag ?? '').trim()
  if (current === '') {
    config.style_tag = t
    return
  }
  if (styleTagList(current).includes(t)) return
  config.style_tag = `${current} ${t}`
}

export function removeStyleTag(tag) {
  config.style_tag = styleTagList(config.style_tag)
    .filter((t) => t !== tag)
    .join(' ')
}

export function clearStyleTags() {
  config.style_tag = ''
}

// ---- keywords ----

export function keywordEntries(text) {
  return String(text ?? '')
    .split(',')
    .map((k) => k.trim())
    .filter((k) => k !== '')
}

/** Adds a keyword; false when it was blank or already listed. */
export function addKeyword(word) {
  const w = String(word ?? '').trim()
  if (w === '' || keywordEntries(config.keywords).includes(w)) return false
  const current = String(config.keywords ?? '').trim()
  config.keywords = current === '' ? w : `${current},${w}`
  return true
}

export function removeKeyword(word) {
  config.keywords = keywordEntries(config.keywords)
    .filter((k) => k !== word)
    .join(',')
}

// ---- pairing ----

/** Whether the program has said its receive service does not listen. */
export function serviceDown() {
  return lanInfo.listening === false
}

/**
 * The string a phone pastes to pair by hand. The port is the one the service
 * listens on (from the LAN info), not the configured one: with `local_port` 0
 * the system picks the port, and an unsaved port edit is not listened on yet.
 * While the service does not listen there is nothing to connect to: empty.
 */
export function pairingString() {
  if (serviceDown()) return ''
  return `PELNO|local|http://${lanInfo.ip ?? ''}:${lanInfo.port ?? ''}|${lanInfo.pair_code ?? ''}`
}

function pad2(n) {
  return String(n).padStart(2, '0')
}

/** "{HH}:{MM}" of a Unix-seconds time, local clock. */
export function clockTime(seconds) {
  const d = new Date(Number(seconds) * 1000)
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`
}

// ---- unsaved changes ----

// The text form of the settings as last saved (or as found when the tab
// opened). Kept while the tab is closed, so an unsaved edit stays marked as
// one when the tab opens again.
let savedSnapshot = null

export function configText() {
  return JSON.stringify(config)
}

/** When the tab opens: a clean form takes the settings as they are now. */
export function openSnapshot() {
  if (savedSnapshot === null || !settingsDirty.value) savedSnapshot = configText()
}

export function updateDirty() {
  settingsDirty.value = configText() !== savedSnapshot
}

/** "保存设置": on success what was sent becomes the saved state. */
export async function saveSettings() {
  const sent = configText()
  try {
    await saveConfig()
  } catch {
    return false // the status line tells it; the form stays marked
  }
  savedSnapshot = sent
  updateDirty()
  return true
}

/** "刷新": a new pairing code, which counts as saved already. */
export async function refreshPairCode() {
  try {
    const code = await invoke('refresh_pair_code')
    config.pair_code = code
    if (savedSnapshot !== null) {
      const saved = JSON.parse(savedSnapshot)
      saved.pair_code = code
      savedSnapshot = JSON.stringify(saved)
    }
    updateDirty()
  } catch (err) {
    console.error('刷新配对码失败', err)
    return
  }
  await loadLanInfo()
}

export async function copyPairingString() {
  if (serviceDown()) return
  try {
    await navigator.clipboard.writeText(pairingString())
  } catch (err) {
    console.error('复制失败', err)
  }
}

/** For tests: forget the saved snapshot. */
export function resetSettingsSnapshot() {
  savedSnapshot = null
}

// ---- voice test ----

export const VOICE_TEST_CLEAR_MS = 3000

export async function testVoice() {
  ttsStatus.value = '测试中...'
  try {
    await invoke('test_tts')
    ttsStatus.value = '测试完成'
  } catch (err) {
    ttsStatus.value = `测试失败：${err}`
  }
  setTimeout(() => {
    ttsStatus.value = ''
  }, VOICE_TEST_CLEAR_MS)
}
