// Moves the keyboard focus into a dialog or banner when it shows, and gives
// it back when it hides.
import { nextTick, watch, type Ref } from 'vue'

function canTakeFocus(element: Element | null): element is HTMLElement {
  return element instanceof HTMLElement && element !== document.body && typeof element.focus === 'function'
}

// What a modal layer does around the focus moves: `entered` runs once the
// element that had the focus is remembered and before the focus moves in,
// `left` before the focus goes back.
export interface FocusLayerHooks {
  entered(): void
  left(): void
}

export function useFocusOnOpen(
  visible: Ref<boolean> | (() => boolean),
  target: Ref<HTMLElement | null | undefined>,
  restore = true,
  layer?: FocusLayerHooks,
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
        layer?.entered()
        target.value?.focus()
      } else {
        layer?.left()
        if (!restore) return
        const back = remembered
        remembered = null
        if (back && back.isConnected) back.focus()
      }
    },
    { immediate: true },
  )
}

// True when no control has the keyboard focus: it fell to the page body, as
// it does when the focused control goes away or hides.
export function focusLost(): boolean {
  const active = document.activeElement
  return active === null || active === document.body
}

// True when the focus was lost, or lies inside `part`: a part of the page
// that just hid, taking the focused control with it.
export function focusGoneWith(part: Element | null | undefined): boolean {
  const active = document.activeElement
  return focusLost() || (part != null && active !== null && part.contains(active))
}
