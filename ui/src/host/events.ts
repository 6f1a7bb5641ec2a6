// The host's event subscriptions, and the rule every component follows:
// subscribe when mounted, end the subscription when unmounted, also when
// the subscription only arrives after the component is gone.
import { onBeforeUnmount, onMounted } from 'vue'
import { listen } from './bridge'
import type { LibraryStatus, UpdateStatus } from './types'

export function onLibraryStatus(handler: (status: LibraryStatus) => void): Promise<() => void> {
  return listen<LibraryStatus>('download://library-status', handler)
}

export function onUpdateProgress(handler: (status: UpdateStatus) => void): Promise<() => void> {
  return listen<UpdateStatus>('update://progress', handler)
}

// Holds one subscription for a component's lifetime. `subscribe` starts it
// when the component is mounted; a failure goes to `failed`; the ending
// function is called on unmount, or as soon as it arrives if the component
// was unmounted first. `afterSubscribed` runs once the subscription exists.
export function useSubscription(
  subscribe: () => Promise<() => void>,
  failed: (failure: unknown) => void,
  afterSubscribed?: () => void,
): void {
  let off: (() => void) | null = null
  let unmounted = false
  onMounted(() => {
    subscribe().then(
      (end) => {
        if (unmounted) {
          end()
          return
        }
        off = end
        afterSubscribed?.()
      },
      (failure) => {
        if (!unmounted) failed(failure)
      },
    )
  })
  onBeforeUnmount(() => {
    unmounted = true
    off?.()
    off = null
  })
}
