import { createApp } from 'vue'
import PopupWindow from './PopupWindow.vue'
import './popup.css'

createApp(PopupWindow).mount('#app')
