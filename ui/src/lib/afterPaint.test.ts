import { afterEach, describe, expect, it, vi } from 'vitest'
import { afterNextPaint } from './afterPaint'

describe('afterNextPaint', () => {
  afterEach(() => {
    vi.unstubAllGlobals()
    vi.useRealTimers()
  })

  it('resolves after the next frame, or after its limit when no frame is drawn', async () => {
    vi.useFakeTimers()
    const frames: FrameRequestCallback[] = []
    vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => frames.push(callback))
    let drawn = false
    void afterNextPaint(100).then(() => (drawn = true))
    await vi.advanceTimersByTimeAsync(50)
    expect(drawn).toBe(false)
    frames.shift()?.(0)
    await vi.advanceTimersByTimeAsync(0)
    expect(drawn).toBe(true)

    // A hidden window draws no frames.
    let hidden = false
    void afterNextPaint(100).then(() => (hidden = true))
    await vi.advanceTimersByTimeAsync(99)
    expect(hidden).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(hidden).toBe(true)
  })
})
