/// <reference types="vite/client" />
declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}

interface ImportMetaEnv {
  readonly VITE_VKCM_STORE_SITE_URL?: string
  readonly VITE_VKCM_SUPPORT_URL?: string
  readonly VITE_VKCM_OTP_APP_URL?: string
}
