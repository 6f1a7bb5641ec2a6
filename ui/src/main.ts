import { createApp } from 'vue'
import './style.css'
import App from './App.vue'

createApp(App).mount('#app')
// End-to-end tests and the host wait for this marker.
document.documentElement.setAttribute('data-ready', 'true')
