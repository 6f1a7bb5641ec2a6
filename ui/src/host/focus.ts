// Where the keyboard focus may go. The rules of modal layers, banners and
// strips (lib/modalLayers.ts) are built on these.
import { tabbable } from 'tabbable'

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
