// Where the keyboard focus may go, and moving it into a banner or strip
// when it shows and back when it goes. Modal layers have their own rules
// (lib/modalLayers.ts) built on these.
import { tabbable } from 'tabbable'
import { nextTick, watch, type Ref } from 'vue'

// Whether `element` can have the focus now: in the page, not the body, not
// beneath a modal layer (inert) and shown.
export function canTakeFocus(element: Element | null | undefined): element is HTMLElement {
  return (
    element instanceof HTMLElement &&
    element !== document.body &&
    element.isConnected &&
    typeof element.focus === 'function' &&
    element.closest('[inert]') === null &&
    element.getClientRects().length > 0
  )
}

// True when no control has the keyboard focus: it fell to the page body, as
// it does when the focused control goes away or hides.
export function focusLost(): boolean {
  const active = document.activeElement
  return active === null || active === document.body || !active.isConnected
}

// True when the focus was lost, or lies inside `part`: a part of the page
// that just hid, taking the focused control with it.
export function focusGoneWith(part: Element | null | undefined): boolean {
  const active = document.activeElement
  return focusLost() || (part != null && active !== null && part.contains(active))
}

// Gives the focus to the first control of the page that can take it (the
// window's own buttons aside): where a control that went away leaves it
// when nothing nearer is known.
export function focusNearest(): void {
  const first = tabbable(document.body).find((element) => !element.closest('[data-above-layers]') && canTakeFocus(element))
  first?.focus()
}

// For a banner or strip that is not a modal layer (`within`, when given, is
// the whole of it, `target` what takes the focus): when it shows, `target`
// takes the focus (unless it lies beneath a modal layer) and the element
// that had it is remembered; when it goes and the focus went with it, the
// focus goes back there (or, when that is gone, to the nearest control).
export function useFocusOnOpen(
  visible: Ref<boolean> | (() => boolean),
  target: Ref<HTMLElement | null | undefined>,
  within?: Ref<HTMLElement | null | undefined>,
): void {
  let remembered: HTMLElement | null = null
  let part: HTMLElement | null = null
  watch(
    visible,
    async (shown, was) => {
      if (shown === was) return
      await nextTick()
      if (shown) {
        if (part !== null) return
        const element = target.value
        part = within?.value ?? element ?? null
        if (part === null || !canTakeFocus(element)) return
        const active = document.activeElement
        remembered = canTakeFocus(active) && !part.contains(active) ? active : null
        element.focus()
        return
      }
      const back = remembered
      const gone = part
      remembered = part = null
      if (gone === null || !focusGoneWith(gone)) return
      if (back && canTakeFocus(back)) back.focus()
      else focusNearest()
    },
    { immediate: true },
  )
}
