// The rows of the collection's table that are drawn: those near the view
// (a big collection has thousands), each measured (a wrapped serial number
// makes a row higher), with the empty heights of the others around them.
import {
  defaultRangeExtractor,
  measureElement,
  observeElementRect,
  useVirtualizer,
  type Range,
  type Rect,
  type Virtualizer,
} from '@tanstack/vue-virtual'
import { computed, type Ref } from 'vue'
import type { LibraryView } from '../lib/libraryRows'

// `count`: how many of `rows` the table shows (none while it shows a
// message).
export function useDrawnRows(rows: Ref<readonly LibraryView[]>, count: () => number, scrollArea: Ref<HTMLElement | null>) {
  // The row that last had the focus stays drawn while scrolled away, so the
  // focus never drops out of the table (and a dialog can give it back).
  let focusedProduct: number | null = null

  function keepFocusedRow(range: Range): number[] {
    const drawn = defaultRangeExtractor(range)
    if (focusedProduct === null) return drawn
    const index = rows.value.findIndex((row) => row.prodNum === focusedProduct)
    if (index < 0 || drawn.includes(index)) return drawn
    return [...drawn, index].sort((a, b) => a - b)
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
      rangeExtractor: keepFocusedRow,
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
    if (row) focusedProduct = row.prodNum
  }

  return { drawn, measureRow, rowFocused }
}
