// The rows of the collection's table that are drawn: those near the view
// (a big collection has thousands), each measured (a wrapped serial number
// makes a row higher), with the empty heights of the others around them.
//
// The keyboard reaches every row all the same: the first and the last row
// are always drawn, so Tab into the table from above lands on the first
// library and Shift+Tab from below on the last; Tab and Shift+Tab at a
// row's edge go on to the next row in order, which is drawn first when it
// was not.
import {
  defaultRangeExtractor,
  measureElement,
  observeElementRect,
  useVirtualizer,
  type Range,
  type Rect,
  type Virtualizer,
} from '@tanstack/vue-virtual'
import { tabbable } from 'tabbable'
import { computed, nextTick, ref, type Ref } from 'vue'
import type { LibraryView } from '../lib/libraryRows'

// `count`: how many of `rows` the table shows (none while it shows a
// message).
export function useDrawnRows(rows: Ref<readonly LibraryView[]>, count: () => number, scrollArea: Ref<HTMLElement | null>) {
  // The row that last had the focus stays drawn while scrolled away, so the
  // focus never drops out of the table (and a dialog can give it back); a
  // row about to take the focus is drawn for it.
  const focusedProduct = ref<number | null>(null)
  const approachedProduct = ref<number | null>(null)

  function drawnWith(kept: (number | null)[]) {
    return (range: Range): number[] => {
      const drawn = new Set(defaultRangeExtractor(range))
      if (range.count > 0) {
        drawn.add(0)
        drawn.add(range.count - 1)
      }
      for (const product of kept) {
        if (product === null) continue
        const index = rows.value.findIndex((row) => row.prodNum === product)
        if (index >= 0 && index < range.count) drawn.add(index)
      }
      return [...drawn].sort((a, b) => a - b)
    }
  }

  // The scroll area's size; while the view is hidden (another tab shows) it
  // has none, and the table keeps the rows of its own size drawn, ready for
  // when it shows again.
  const areaRect: Rect = { width: 571, height: 400 }

  function observeArea(instance: Virtualizer<HTMLElement, Element>, report: (rect: Rect) => void) {
    return observeElementRect(instance, (rect) => report(rect.height > 0 ? rect : areaRect))
  }

  // A row's height as drawn; a hidden view draws none, and its rows keep the
  // height they had (else all of them would seem to fit).
  const rowHeight = 49

  function measureRowHeight(element: Element, entry: ResizeObserverEntry | undefined, instance: Virtualizer<HTMLElement, Element>) {
    const height = measureElement(element, entry, instance)
    if (height > 0) return height
    const key = instance.options.getItemKey(instance.indexFromElement(element))
    return instance.itemSizeCache.get(key) ?? rowHeight
  }

  const virtualizer = useVirtualizer(
    computed(() => ({
      count: count(),
      getScrollElement: () => scrollArea.value,
      // A wrapped serial number makes a row higher: its measurement tells.
      estimateSize: () => rowHeight,
      measureElement: measureRowHeight,
      overscan: 8,
      getItemKey: (index: number) => rows.value[index]?.prodNum ?? index,
      rangeExtractor: drawnWith([focusedProduct.value, approachedProduct.value]),
      initialRect: areaRect,
      observeElementRect: observeArea,
    })),
  )

  // The drawn rows, each with the empty height left before it (rows not
  // drawn), and the height left after the last one.
  const drawn = computed(() => {
    let end = 0
    const out = []
    for (const item of virtualizer.value.getVirtualItems()) {
      const row = rows.value[item.index]
      if (!row) continue
      out.push({ row, index: item.index, gap: Math.max(0, item.start - end) })
      end = item.end
    }
    return { rows: out, after: Math.max(0, virtualizer.value.getTotalSize() - end) }
  })

  function measureRow(element: unknown): void {
    if (element instanceof Element) virtualizer.value.measureElement(element)
  }

  function rowFocused(event: FocusEvent): void {
    const tr = event.target instanceof Element ? event.target.closest('tr[data-index]') : null
    const row = tr ? rows.value[Number(tr.getAttribute('data-index'))] : undefined
    if (row) focusedProduct.value = row.prodNum
  }

  // The controls of a drawn row that Tab stops at, in order.
  function controlsOf(index: number): HTMLElement[] {
    const tr = scrollArea.value?.querySelector(`tr[data-index="${index}"]`)
    if (!tr) return []
    return tabbable(tr, { displayCheck: 'none' }).filter((control): control is HTMLElement => control instanceof HTMLElement)
  }

  // Draws the row of `index` (when it is not) and gives the focus to the
  // control `pick` chooses among its controls; answers whether it did.
  async function focusInRow(index: number, pick: (controls: HTMLElement[]) => HTMLElement | undefined): Promise<boolean> {
    const row = rows.value[index]
    if (!row || index >= count()) return false
    approachedProduct.value = row.prodNum
    try {
      await nextTick()
      const control = pick(controlsOf(index))
      if (!control) return false
      control.focus()
      return document.activeElement === control
    } finally {
      if (approachedProduct.value === row.prodNum) approachedProduct.value = null
    }
  }

  // The focus to a library's row, by its product number; `selector` picks
  // the control (its first one when none matches).
  function focusProduct(product: number, selector: string): Promise<boolean> {
    const index = rows.value.findIndex((row) => row.prodNum === product)
    return focusInRow(index, (controls) => controls.find((control) => control.matches(selector)) ?? controls[0])
  }

  // Tab from a row's last control goes to the next row's first, Shift+Tab
  // from a row's first control to the previous row's last, whether that
  // row was drawn or not; at the table's ends the page's own order goes on.
  function rowKeydown(event: KeyboardEvent): void {
    if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey || event.defaultPrevented) return
    const target = event.target instanceof HTMLElement ? event.target : null
    const tr = target?.closest('tr[data-index]')
    if (!target || !tr) return
    const index = Number(tr.getAttribute('data-index'))
    const controls = controlsOf(index)
    const at = controls.indexOf(target)
    const backwards = event.shiftKey
    if (at < 0 || at !== (backwards ? 0 : controls.length - 1)) return
    const next = backwards ? index - 1 : index + 1
    if (next < 0 || next >= count()) return
    event.preventDefault()
    void focusInRow(next, (found) => (backwards ? found[found.length - 1] : found[0]))
  }

  return { drawn, measureRow, rowFocused, rowKeydown, focusProduct }
}
