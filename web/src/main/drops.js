// File drops on the main window: native drops carry file-system paths, page
// drops from other programs carry in-memory files, which are first staged as
// temporary copies. With exactly one paired phone the files go straight to
// it; otherwise the Files tab takes them. Installed by App on mount.
import { invoke, onDragDropEvent } from '../bridge/index.js'
import {
  dragOver,
  docked,
  activeTab,
  pairedMobiles,
  pendingSendFiles,
  stagedTempFiles,
  stagedNames,
  deleteStagedFile,
  refreshPairedMobiles,
  sendFileToPhone,
  togglePanel,
  expandFromDock,
} from './state.js'
import { pushNotice } from './notices.js'

/** A page drop this soon after a native one is the same drop seen twice. */
export const NATIVE_SHADOW_MS = 500

export function isCancelError(err) {
  const text = String(err ?? '')
  return text.includes('已取消') || text.includes('取消传输') || text.includes('cancelled')
}

export function reportSendFailure(err) {
  if (!isCancelError(err)) pushNotice('发送失败', String(err))
}

function onlyPhoneName(phone) {
  return phone.device_name || phone.ip
}

export async function handOverToFilesTab(paths, hint) {
  pendingSendFiles.value = [...paths]
  activeTab.value = 'files'
  if (docked.value) await expandFromDock()
  else await togglePanel(true)
  pushNotice('文件已选择', hint)
}

export async function sendToOnlyPhone(paths) {
  const phone = pairedMobiles.value[0]
  const name = onlyPhoneName(phone)
  pushNotice('开始发送', `正在发送 ${paths.length} 个文件到 ${name}`)
  let ok = 0
  let failed = 0
  for (const path of paths) {
    try {
      await sendFileToPhone(path, phone.ip)
      ok++
    } catch (err) {
      failed++
      reportSendFailure(err)
    }
  }
  if (ok > 0) {
    const tail = failed > 0 ? `，${failed} 个失败` : ''
    pushNotice('发送完成', `已发送 ${ok}/${paths.length} 个文件到 ${name}${tail}`)
  }
}

/** Dropped files the host could not hand over (names not UTF-8): said, never dropped silently. */
export function reportRefusedNames(names) {
  const list = Array.isArray(names) ? names.filter((n) => typeof n === 'string') : []
  if (list.length > 0) pushNotice('发送失败', `文件名不是有效的 UTF-8 编码，无法发送: ${list.join('、')}`)
}

export async function handleNativeDrop(dropped) {
  const paths = Array.isArray(dropped) ? dropped.filter((p) => typeof p === 'string' && p !== '') : []
  if (paths.length === 0) return
  await refreshPairedMobiles()
  const count = pairedMobiles.value.length
  if (count === 0) await handOverToFilesTab(paths, '已放入文件页，请先完成手机配对')
  else if (count === 1) await sendToOnlyPhone(paths)
  else await handOverToFilesTab(paths, '请选择目标手机后发送')
}

/** The file's bytes as standard Base64 (the text after the data URL's comma). */
export function readFileBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => {
      const text = String(reader.result ?? '')
      const comma = text.indexOf(',')
      resolve(comma >= 0 ? text.slice(comma + 1) : text)
    }
    reader.onerror = () => reject(reader.error || new Error('read failed'))
    reader.readAsDataURL(file)
  })
}

export async function handlePageDrop(files) {
  const list = Array.from(files || [])
  if (list.length === 0) return
  await refreshPairedMobiles()
  if (pairedMobiles.value.length === 0) {
    pushNotice('发送失败', '未发现手机设备，请在「文件」页先配对')
    return
  }
  const staged = []
  for (const file of list) {
    let data
    try {
      data = await readFileBase64(file)
    } catch (err) {
      console.error('[DRAG-DROP] 读取文件失败', err)
      pushNotice('发送失败', `无法读取文件: ${file.name}`)
      continue
    }
    try {
      const path = await invoke('save_temp_file', { filename: file.name, data })
      if (typeof path !== 'string' || path === '') throw new Error('no staged path')
      stagedNames.set(path, file.name)
      staged.push(path)
    } catch (err) {
      // The file was read; staging its copy failed: say why.
      console.error('[DRAG-DROP] 保存临时文件失败', err)
      pushNotice('发送失败', `无法暂存文件 ${file.name}: ${String(err?.message ?? err)}`)
    }
  }
  if (staged.length === 0) return
  if (pairedMobiles.value.length === 1) {
    const phone = pairedMobiles.value[0]
    let ok = 0
    for (const path of staged) {
      try {
        await sendFileToPhone(path, phone.ip)
        ok++
      } catch (err) {
        reportSendFailure(err)
      }
      deleteStagedFile(path)
    }
    if (ok > 0) pushNotice('正在发送', `已发送 ${ok} 个文件到 ${onlyPhoneName(phone)}`)
    return
  }
  pendingSendFiles.value = [...staged]
  // Copies staged by an earlier drop stay listed until they are deleted too.
  stagedTempFiles.value = [...stagedTempFiles.value.filter((p) => !staged.includes(p)), ...staged]
  activeTab.value = 'files'
  await togglePanel(true)
}

function hasFiles(dataTransfer) {
  return !!dataTransfer && [...(dataTransfer.types || [])].includes('Files')
}

/** Subscribes the drag-and-drop listeners; resolves with their cleanup. */
export async function installDropHandlers() {
  let lastNativeDrop = 0
  let offNative = null
  try {
    offNative = await onDragDropEvent((e) => {
      if (e.type === 'enter' || e.type === 'over') {
        dragOver.value = true
      } else if (e.type === 'leave') {
        dragOver.value = false
      } else if (e.type === 'drop') {
        dragOver.value = false
        lastNativeDrop = Date.now()
        reportRefusedNames(e.refused)
        if (e.paths.length > 0) handleNativeDrop(e.paths)
      }
    })
  } catch (err) {
    console.error('[DRAG-DROP] 原生拖放监听注册失败', err)
  }
  const onDragOver = (e) => {
    if (hasFiles(e.dataTransfer)) {
      e.preventDefault()
      dragOver.value = true
    }
  }
  const onDragLeave = (e) => {
    if (e.relatedTarget == null) dragOver.value = false
  }
  const onDrop = (e) => {
    const files = e.dataTransfer?.files
    if (!files || files.length === 0) return
    e.preventDefault()
    dragOver.value = false
    if (Date.now() - lastNativeDrop < NATIVE_SHADOW_MS) return
    handlePageDrop(files)
  }
  window.addEventListener('dragover', onDragOver)
  window.addEventListener('dragleave', onDragLeave)
  window.addEventListener('drop', onDrop)
  return () => {
    if (offNative) offNative()
    window.removeEventListener('dragover', onDragOver)
    window.removeEventListener('dragleave', onDragLeave)
    window.removeEventListener('drop', onDrop)
  }
}
