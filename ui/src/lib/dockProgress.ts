// The download progress shown on the application icon: the libraries still
// being worked on, with their byte counts, folded into one fraction.
import { asNumber, asObject, asSafeId, asText } from './coercion'

export interface DockEntry {
  status: string
  downloaded: number
  size: number
}

export interface DockProgressState {
  libraries: Map<number, DockEntry>
  paused: boolean
}

export function createDockProgressState(): DockProgressState {
  return { libraries: new Map(), paused: false }
}

// Finished libraries leave the aggregate.
const FINISHED = new Set(['INSTALLED', 'FAILED'])

// Folds one "download://library-status" payload into the state. A payload
// without a product number that is a safe integer is ignored (false).
export function applyLibraryStatus(state: DockProgressState, payload: unknown): boolean {
  const event = asObject(payload)
  const prodNum = asSafeId(event?.prodNum)
  if (event === null || prodNum === null) return false
  const status = asText(event.status)
  if (FINISHED.has(status)) {
    state.libraries.delete(prodNum)
  } else {
    const counters = asObject(event.counters)
    state.libraries.set(prodNum, {
      status,
      downloaded: asNumber(counters?.downloaded),
      size: asNumber(counters?.size),
    })
  }
  return true
}

// The fraction to show, or null for no bar: paused, nothing measurable
// (queued libraries have size 0), or everything already downloaded.
export function dockProgressValue(state: DockProgressState): number | null {
  if (state.paused) return null
  let downloaded = 0
  let size = 0
  for (const entry of state.libraries.values()) {
    if (entry.size > 0) {
      downloaded += entry.downloaded
      size += entry.size
    }
  }
  if (size <= 0) return null
  const ratio = downloaded / size
  if (!Number.isFinite(ratio) || ratio >= 1) return null
  return ratio
}

// What the host makes of a value: a whole per cent 0..100 (clamped,
// halves rounded away from zero) or null for no bar.
export function dockPercent(value: number | null): number | null {
  if (value === null || !Number.isFinite(value)) return null
  const clamped = Math.min(1, Math.max(0, value))
  return Math.round(clamped * 100)
}

// Decides which values are worth sending: only a change of what the host
// would show. The bar starts absent.
export class DockProgressPusher {
  private shown: number | null | undefined = null

  // True when `value` changes the shown bar (and records it as shown).
  shouldPush(value: number | null): boolean {
    const percent = dockPercent(value)
    if (percent === this.shown) return false
    this.shown = percent
    return true
  }

  // After a failed push the host's bar is unknown: the next value is sent
  // whatever it is.
  forget(): void {
    this.shown = undefined
  }
}
