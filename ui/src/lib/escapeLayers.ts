// Escape closes the top layer only. A dialog that handles Escape on its own
// element claims the key press (preventDefault + stopPropagation); listeners
// on the window ignore a key press that was already claimed.

export interface EscapeKeyEvent {
  key: string
  defaultPrevented: boolean
}

export function isEscape(event: { key: string }): boolean {
  return event.key === 'Escape' || event.key === 'Esc'
}

// For a dialog's own keydown handler: when the key is Escape and nobody
// above took it, claim it and close. Answers whether it did.
export function claimEscape(event: KeyboardEvent, close: () => void): boolean {
  if (!isEscape(event) || event.defaultPrevented) return false
  event.preventDefault()
  event.stopPropagation()
  close()
  return true
}

export type PaneEscapeAction = 'none' | 'hide-update-dialog' | 'close-pane'

// What the preferences pane's window listener does with a key press.
export function paneEscapeAction(
  event: EscapeKeyEvent,
  paneShown: boolean,
  updateDialogShown: boolean,
): PaneEscapeAction {
  if (!isEscape(event) || event.defaultPrevented || !paneShown) return 'none'
  return updateDialogShown ? 'hide-update-dialog' : 'close-pane'
}
