// File drops on the main window (native drops with paths, page drops of
// in-memory files). Installed by App on mount; resolves with the cleanup.
import { onDragDropEvent } from '../bridge/index.js'
import { dragOver } from './state.js'

export async function installDropHandlers() {
  let offNative = null
  try {
    offNative = await onDragDropEvent((e) => {
      if (e.type === 'enter' || e.type === 'over') dragOver.value = true
      else dragOver.value = false
    })
  } catch (err) {
    console.error('[DRAG-DROP] 原生拖放监听注册失败', err)
  }
  const onDragOver = (e) => {
    if (e.dataTransfer && [...(e.dataTransfer.types || [])].includes('Files')) {
      e.preventDefault()
      dragOver.value = true
    }
  }
  const onDragLeave = (e) => {
    if (e.relatedTarget == null) dragOver.value = false
  }
  const onDrop = (e) => {
    if (e.dataTransfer && e.dataTransfer.files && e.dataTransfer.files.length > 0) {
      e.preventDefault()
      dragOver.value = false
    }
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
