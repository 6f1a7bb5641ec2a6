// Tells the views that a library was queued again from somewhere else in
// the page (ADD, an update, a retry), so the downloads list shows it again
// even if the user removed it earlier.
type QueuedListener = (prodNum: number) => void

const listeners = new Set<QueuedListener>()

export function announceQueued(prodNum: number): void {
  for (const listener of [...listeners]) listener(prodNum)
}

export function onQueued(listener: QueuedListener): () => void {
  listeners.add(listener)
  return () => {
    listeners.delete(listener)
  }
}
