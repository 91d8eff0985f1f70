import { createApp } from 'vue'
import App from './App.vue'
import './style.css'
import { loadSkin } from './state.js'
import { loadAppInfo } from './update.js'

loadAppInfo()
loadSkin()
createApp(App).mount('#app')
document.getElementById('boot-loading')?.remove()
