// Moves the keyboard focus into a dialog or banner when it shows, and gives
// it back when it hides.
import { nextTick, watch, type Ref } from 'vue'

function canTakeFocus(element: Element | null): element is HTMLElement {
  return element instanceof HTMLElement && element !== document.body && typeof element.focus === 'function'
}

export function useFocusOnOpen(
  visible: Ref<boolean> | (() => boolean),
  target: Ref<HTMLElement | null | undefined>,
  restore = true,
): void {
  let remembered: HTMLElement | null = null
  watch(
    visible,
    async (shown, was) => {
      if (shown === was) return
      await nextTick()
      if (shown) {
        const active = document.activeElement
        if (remembered === null && canTakeFocus(active)) remembered = active
        target.value?.focus()
      } else if (restore) {
        const back = remembered
        remembered = null
        if (back && back.isConnected) back.focus()
      }
    },
    { immediate: true },
  )
}
