// Modal layers: while a dialog or pane is the top layer, Tab and Shift+Tab
// stay inside it (focus-trap) and everything beneath it is inert, so neither
// the keyboard, the pointer nor a screen reader reaches it. Only the window's
// own buttons (marked data-above-layers) stay usable above every layer.
//
// Layers stack by their level, the z-index they are drawn at; of two on the
// same level the one opened later lies on top. Only the top layer holds the
// focus trap and the inert marks: when it closes, the layer beneath takes
// them back.
//
// The keyboard focus goes with the top layer: a layer that opens on top
// takes it and remembers where it was; one that opens beneath waits. When
// the top layer closes, the focus goes back where it was, or to the layer
// now on top when that one never had it (it then gives the focus back, in
// its turn, to where the closed one would have), or else to the nearest
// control that can take it. A banner or strip (useFocusOnOpen) that shows
// while a layer is open lies inert beneath it.
import { inertOthers } from 'aria-hidden'
import { createFocusTrap, type FocusTrap } from 'focus-trap'
import { getCurrentInstance, nextTick, onBeforeUnmount, watch, type Ref } from 'vue'
import { canTakeFocus, focusGoneWith, focusNearest } from '../host/focus'

// The z-index of each layer (kept equal to its style). The connectivity
// banner is drawn beneath all of them (z-index 30).
export const LayerLevel = {
  collectionDialog: 40,
  fileListSpinner: 45,
  removeConfirm: 50,
  preferences: 50,
  appUpdate: 60,
  connectionLost: 600,
  unauthorized: 800,
  agreement: 900,
} as const

interface Layer {
  element: HTMLElement
  level: number
  order: number
  trap: FocusTrap
  // What takes the focus when the layer gets it.
  target: () => HTMLElement
  // Whether the layer has had the focus (it opened on top, or became the
  // top layer since).
  held: boolean
  // Where the focus goes back to when the layer closes.
  returnTo: HTMLElement | null
}

const layers: Layer[] = []
let applied: { layer: Layer; undoInert: () => void } | null = null
let opened = 0

function topLayer(): Layer | undefined {
  let top: Layer | undefined
  for (const layer of layers) {
    if (!top || layer.level > top.level || (layer.level === top.level && layer.order > top.order)) top = layer
  }
  return top
}

function layInert(top: Layer): () => void {
  const keep = [top.element, ...Array.from(document.querySelectorAll<HTMLElement>('[data-above-layers]'))]
  return inertOthers(keep)
}

// Hands the trap and the inert marks to the layer now on top. The marks are
// laid anew each time, so a layer that opened beneath the top one since is
// inert too.
function settle(): void {
  const top = topLayer()
  const previous = applied
  applied = null
  previous?.undoInert()
  if (previous && previous.layer !== top) previous.layer.trap.deactivate({ returnFocus: false })
  if (!top) return
  applied = { layer: top, undoInert: layInert(top) }
  if (previous?.layer !== top) top.trap.activate()
}

// Lays the inert marks again over what the page shows now: content that
// appeared beneath the top layer after it opened (a banner) is inert too.
export function coverNewContent(): void {
  if (!applied) return
  applied.undoInert()
  applied.undoInert = layInert(applied.layer)
}

function trapFor(element: HTMLElement, target: () => HTMLElement): FocusTrap {
  return createFocusTrap(element, {
    // The layer's own Escape handling stays in charge.
    escapeDeactivates: false,
    returnFocusOnDeactivate: false,
    // Beneath the layer everything is inert; what is not (the window's
    // buttons) may be clicked.
    allowOutsideClick: true,
    // The focus moves in and back by the rules of this module.
    initialFocus: false,
    // Where Tab goes in a layer without a tabbable control.
    fallbackFocus: target,
  })
}

function focusTarget(layer: Layer): void {
  layer.held = true
  layer.target().focus()
}

function enter(element: HTMLElement, level: number, target: () => HTMLElement): void {
  if (layers.some((layer) => layer.element === element)) return
  // Read before the page beneath turns inert.
  const active = document.activeElement
  const focused = canTakeFocus(active) && !element.contains(active) ? active : null
  const layer: Layer = { element, level, order: ++opened, trap: trapFor(element, target), target, held: false, returnTo: null }
  layers.push(layer)
  settle()
  if (topLayer() !== layer) return
  layer.returnTo = focused
  focusTarget(layer)
}

function leave(element: HTMLElement | null): void {
  const index = layers.findIndex((layer) => layer.element === element)
  if (index < 0) return
  const layer = layers[index]
  const wasTop = topLayer() === layer
  layers.splice(index, 1)
  // A layer that would give the focus back into this one gives it back to
  // where this one would.
  for (const other of layers) {
    if (other.returnTo && layer.element.contains(other.returnTo)) other.returnTo = layer.returnTo
  }
  settle()
  if (!wasTop || !focusGoneWith(layer.element)) return
  const top = topLayer()
  if (top && !top.held) {
    top.returnTo = layer.returnTo
    focusTarget(top)
    return
  }
  const back = layer.returnTo
  if (back && canTakeFocus(back) && (!top || top.element.contains(back))) {
    back.focus()
    if (document.activeElement === back) return
  }
  if (top) focusTarget(top)
  else focusNearest()
}

// For a modal layer's component: `layer` is the element that covers the
// window (or the dialog box inside it), `target` what takes the focus when
// it shows (the layer itself when not given).
export function useModalLayer(
  visible: Ref<boolean> | (() => boolean),
  layer: Ref<HTMLElement | null | undefined>,
  target: Ref<HTMLElement | null | undefined>,
  level: number,
): void {
  let entered: HTMLElement | null = null
  const leaveLayer = () => {
    const element = entered
    entered = null
    leave(element)
  }
  watch(
    visible,
    async (shown, was) => {
      if (shown === was) return
      // The layer's element is there once it rendered.
      await nextTick()
      if (!shown) return leaveLayer()
      if (entered !== null || !layer.value) return
      const element = layer.value
      entered = element
      enter(element, level, () => target.value ?? element)
    },
    { immediate: true },
  )
  if (getCurrentInstance()) onBeforeUnmount(leaveLayer)
}

// For a banner or strip that is not a modal layer (`within`, when given, is
// the whole of it, `target` what takes the focus): when it shows, `target`
// takes the focus and the element that had it is remembered, unless a
// modal layer is open (it then lies inert beneath it); when it goes and the
// focus went with it, the focus goes back there (or, when that is gone, to
// the nearest control).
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
        if (part === null) return
        // Beneath an open layer it is inert with the rest of the page.
        coverNewContent()
        if (!canTakeFocus(element)) return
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
