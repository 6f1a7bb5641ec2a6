import { createApp } from 'vue'
// PT Sans in the faces its package declares (regular and bold), bundled
// with the page.
import '@fontsource/pt-sans/400.css'
import '@fontsource/pt-sans/700.css'
import './style.css'
import App from './App.vue'

createApp(App).mount('#app')
// End-to-end tests and the host wait for this marker.
document.documentElement.setAttribute('data-ready', 'true')
