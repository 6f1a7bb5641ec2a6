// Resolves once what the page changed has been painted: after the next
// animation frame and the task behind it. A page that draws no frames (a
// hidden window) goes on after `atMostMs` all the same.
export function afterNextPaint(atMostMs = 100): Promise<void> {
  return new Promise((resolve) => {
    let done = false
    const finish = () => {
      if (done) return
      done = true
      clearTimeout(fallback)
      resolve()
    }
    const fallback = setTimeout(finish, atMostMs)
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(finish, 0))
  })
}
