// Moving the window by its top strip. The web view ignores the draggable
// region style, so a primary-button press in the strip asks the host to
// start the move. The strip lies under the screens, so the press is taken
// wherever it lands within the strip's height, except on controls (buttons,
// links, fields) and inside dialogs.
import { startWindowDrag } from '../host/bridge'

export const DRAG_STRIP_HEIGHT = 50

const NOT_DRAGGABLE = [
  'button',
  'a',
  'input',
  'select',
  'textarea',
  'label',
  '[role="button"]',
  '[role="link"]',
  '[role="tab"]',
  '[role="dialog"]',
  '[role="alertdialog"]',
  '[contenteditable="true"]',
  '[data-no-drag]',
].join(', ')

export function isDragPress(event: MouseEvent, height = DRAG_STRIP_HEIGHT): boolean {
  if (event.button !== 0 || event.defaultPrevented) return false
  if (!(event.clientY >= 0 && event.clientY < height)) return false
  const target = event.target
  if (target instanceof Element && target.closest(NOT_DRAGGABLE)) return false
  return true
}

export function dragWindowOnPress(event: MouseEvent): void {
  if (isDragPress(event)) startWindowDrag()
}
