import { createApp } from 'vue'
import App from './App.vue'
import './style.css'
import { loadSkin } from './state.js'
import { loadAppInfo } from './update.js'
import { installErrorOverlay } from './errors.js'

loadAppInfo()
loadSkin()
installErrorOverlay()

const app = createApp(App)
app.config.errorHandler = (err, _instance, info) => {
  console.error('[全局错误]', err, '\n触发位置:', info)
}
app.mount('#app')
document.getElementById('boot-loading')?.remove()
