// happy-dom lays nothing out, so every element has a box, also one hidden by
// v-show. Tests of keyboard navigation replace that with the window's rule:
// an element inside something with display: none has no box. Returns the
// function that puts the original back.
export function boxesOnlyWhereShown(): () => void {
  const original = Element.prototype.getClientRects
  Element.prototype.getClientRects = function (this: Element): DOMRectList {
    const hidden = (e: Element | null): boolean =>
      e !== null && ((e instanceof HTMLElement && e.style.display === 'none') || hidden(e.parentElement))
    return hidden(this) ? ([] as unknown as DOMRectList) : original.call(this)
  }
  return () => {
    Element.prototype.getClientRects = original
  }
}
