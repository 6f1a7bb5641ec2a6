// A value a user copies (a serial number): when it takes the keyboard focus
// its whole text is selected, so Ctrl+C copies it without a pointer.
export function selectTextOnFocus(event: FocusEvent): void {
  const element = event.currentTarget
  if (element instanceof Element) window.getSelection()?.selectAllChildren(element)
}
