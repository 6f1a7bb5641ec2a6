import { describe, expect, it } from 'vitest'
import { CoverQueue } from './coverQueue'

// A queue whose `ensure` calls wait until the test answers them.
function harness(limit = 2) {
  const pending = new Map<number, (ready: boolean) => void>()
  const asked: number[] = []
  const settled: [number, boolean][] = []
  let most = 0
  const queue = new CoverQueue({
    limit,
    ensure: (product) =>
      new Promise<boolean>((resolve) => {
        asked.push(product)
        pending.set(product, resolve)
        most = Math.max(most, pending.size)
      }),
    settled: (product, ready) => settled.push([product, ready]),
  })
  const answer = async (product: number, ready = true) => {
    const resolve = pending.get(product)!
    pending.delete(product)
    resolve(ready)
    await Promise.resolve()
    await Promise.resolve()
  }
  return { queue, pending, asked, settled, answer, most: () => most }
}

describe('the cover queue', () => {
  it('asks for the preferred pictures first, then the rest in order, never more than the limit at once', async () => {
    const h = harness(2)
    h.queue.load([1, 2, 3, 4, 5, 6])
    expect(h.asked).toEqual([1, 2])
    h.queue.prefer([5, 4, 1])
    for (const product of [1, 2, 5, 4, 3, 6]) await h.answer(product)
    expect(h.asked).toEqual([1, 2, 5, 4, 3, 6])
    expect(h.most()).toBe(2)
    expect(h.settled.every(([, ready]) => ready)).toBe(true)
    // Ready pictures are not asked again; a new product is.
    h.queue.load([1, 2, 3, 7])
    expect(h.asked.slice(6)).toEqual([7])
  })

  it('asks again at the next load for a picture that failed, not before', async () => {
    const h = harness(1)
    h.queue.load([1, 2])
    await h.answer(1, false)
    await h.answer(2)
    expect(h.queue.isReady(1)).toBe(false)
    h.queue.failed(2)
    expect(h.settled).toEqual([[1, false], [2, true], [2, false]])
    expect(h.asked).toEqual([1, 2])
    h.queue.load([1, 2])
    expect(h.asked).toEqual([1, 2, 1])
    await h.answer(1)
    expect(h.asked).toEqual([1, 2, 1, 2])
  })

  it('drops what waits when stopped', async () => {
    const h = harness(1)
    h.queue.load([1, 2, 3])
    h.queue.stop()
    await h.answer(1)
    expect(h.asked).toEqual([1])
    expect(h.settled).toEqual([])
  })
})
