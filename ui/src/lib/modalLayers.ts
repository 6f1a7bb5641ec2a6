// Modal layers: while a dialog or pane is the top layer, Tab and Shift+Tab
// stay inside it (focus-trap) and everything beneath it is inert, so neither
// the keyboard, the pointer nor a screen reader reaches it. Only the window's
// own buttons (marked data-above-layers) stay usable above every layer.
//
// Layers stack by their level, the z-index they are drawn at; of two on the
// same level the one opened later lies on top. Only the top layer holds the
// focus trap and the inert marks: when it closes, the layer beneath takes
// them back.
import { inertOthers } from 'aria-hidden'
import { createFocusTrap, type FocusTrap } from 'focus-trap'
import { getCurrentInstance, onBeforeUnmount, type Ref } from 'vue'
import { useFocusOnOpen } from '../host/focus'

// The z-index of each layer (kept equal to its style).
export const LayerLevel = {
  collectionDialog: 40,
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
  const keep = [top.element, ...Array.from(document.querySelectorAll<HTMLElement>('[data-above-layers]'))]
  applied = { layer: top, undoInert: inertOthers(keep) }
  if (previous?.layer !== top) top.trap.activate()
}

function trapFor(element: HTMLElement, target: Ref<HTMLElement | null | undefined>): FocusTrap {
  const focusTarget = () => target.value ?? element
  return createFocusTrap(element, {
    // The layer's own Escape handling and focus return stay in charge.
    escapeDeactivates: false,
    returnFocusOnDeactivate: false,
    // Beneath the layer everything is inert; what is not (the window's
    // buttons) may be clicked.
    allowOutsideClick: true,
    // The focus moves in and back by the layer's own rule (useFocusOnOpen
    // and the layer's own handling of controls that go away).
    initialFocus: false,
    // Where Tab goes in a layer without a tabbable control.
    fallbackFocus: focusTarget,
  })
}

function enter(element: HTMLElement, level: number, target: Ref<HTMLElement | null | undefined>): void {
  if (layers.some((layer) => layer.element === element)) return
  layers.push({ element, level, order: ++opened, trap: trapFor(element, target) })
  settle()
}

function leave(element: HTMLElement | null): void {
  const index = layers.findIndex((layer) => layer.element === element)
  if (index < 0) return
  layers.splice(index, 1)
  settle()
}

// For a modal layer's component: `layer` is the element that covers the
// window (or the dialog box inside it), `target` what takes the focus when
// it shows. The focus is remembered and given back as useFocusOnOpen does.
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
  useFocusOnOpen(visible, target, true, {
    entered() {
      if (entered !== null || !layer.value) return
      entered = layer.value
      enter(entered, level, target)
    },
    left: leaveLayer,
  })
  if (getCurrentInstance()) onBeforeUnmount(leaveLayer)
}

