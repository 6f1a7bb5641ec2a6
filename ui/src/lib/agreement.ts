// Whether the licence agreement in its present wording is accepted. Nothing
// that acts for the user (the remembered login, the library save, resuming
// downloads) starts before it is.
import { ref, watch } from 'vue'

export const agreementAccepted = ref(false)

export function markAgreementAccepted(): void {
  agreementAccepted.value = true
}

export function whenAgreementAccepted(): Promise<void> {
  if (agreementAccepted.value) return Promise.resolve()
  return new Promise((resolve) => {
    const stop = watch(agreementAccepted, (accepted) => {
      if (!accepted) return
      stop()
      resolve()
    })
  })
}
