// The overlay that collects script errors and unhandled rejections. It never closes.
import { errorText } from '../bridge/index.js'

export function reportError(text) {
  let box = document.getElementById('boot-error')
  if (!box) {
    box = document.createElement('div')
    box.id = 'boot-error'
    box.dataset.shape = ''
    Object.assign(box.style, {
      position: 'fixed',
      top: '0',
      right: '0',
      bottom: '0',
      left: '0',
      background: 'rgba(255,255,255,0.98)',
      color: '#dc2626',
      font: '12px monospace',
      padding: '16px',
      zIndex: '999999',
      overflow: 'auto',
      whiteSpace: 'pre-wrap',
    })
    document.body.appendChild(box)
  }
  box.appendChild(document.createTextNode(`${text}\n`))
}

export function installErrorOverlay(target = window) {
  const onError = (e) => reportError(`JS错误: ${e.message}`)
  const onRejection = (e) => reportError(`Promise错误: ${errorText(e.reason)}`)
  target.addEventListener('error', onError)
  target.addEventListener('unhandledrejection', onRejection)
  return () => {
    target.removeEventListener('error', onError)
    target.removeEventListener('unhandledrejection', onRejection)
  }
}
