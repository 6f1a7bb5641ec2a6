import { describe, expect, it } from 'vitest'
import {
  applyLibraryStatus,
  createDockProgressState,
  dockPercent,
  dockProgressValue,
  DockProgressPusher,
} from './dockProgress'

const status = (prodNum: unknown, state: string, downloaded: number, size: number) => ({
  prodNum,
  status: state,
  displayMessage: '',
  counters: { downloaded, size, extractedSize: 0, uncompressedSize: 0 },
})

function valueAfter(events: unknown[], paused = false): number | null {
  const state = createDockProgressState()
  for (const event of events) applyLibraryStatus(state, event)
  state.paused = paused
  return dockProgressValue(state)
}

describe('dockProgressValue', () => {
  it.each([
    { name: 'nothing known', events: [], value: null },
    { name: 'two libraries, 50/100 and 100/300', events: [status(1, 'DOWNLOADING', 50, 100), status(2, 'DOWNLOADING', 100, 300)], value: 0.375 },
    {
      name: 'both finish',
      events: [status(1, 'DOWNLOADING', 50, 100), status(2, 'DOWNLOADING', 100, 300), status(1, 'INSTALLED', 100, 100), status(2, 'INSTALLED', 300, 300)],
      value: null,
    },
    { name: 'FAILED drops its library', events: [status(1, 'DOWNLOADING', 50, 100), status(2, 'DOWNLOADING', 10, 100), status(2, 'FAILED', 10, 100)], value: 0.5 },
    { name: 'a queued library (empty status, size 0) adds an entry that does not count', events: [status(1, 'DOWNLOADING', 25, 100), status(2, '', 0, 0)], value: 0.25 },
    { name: 'only queued libraries', events: [status(2, '', 0, 0)], value: null },
    { name: 'all bytes downloaded (verifying)', events: [status(1, 'VERIFYING', 100, 100)], value: null },
    { name: 'the latest event of a product counts', events: [status(1, 'DOWNLOADING', 10, 100), status(1, 'DOWNLOADING', 60, 100)], value: 0.6 },
    { name: 'counters missing or not numbers', events: [{ prodNum: 1, status: 'DOWNLOADING', counters: { downloaded: 'x' } }], value: null },
    // Ids must be safe integers; anything else is ignored.
    {
      name: 'unsafe or missing product numbers are ignored',
      events: [status(2 ** 53, 'DOWNLOADING', 1, 100), status(1.5, 'DOWNLOADING', 1, 100), status(null, 'DOWNLOADING', 1, 100), { status: 'DOWNLOADING' }, null, 'x'],
      value: null,
    },
  ])('$name', ({ events, value }) => {
    expect(valueAfter(events)).toBe(value)
  })

  it('is null while paused and comes back from the held counts', () => {
    const state = createDockProgressState()
    applyLibraryStatus(state, status(1, 'DOWNLOADING', 50, 100))
    state.paused = true
    expect(dockProgressValue(state)).toBeNull()
    state.paused = false
    expect(dockProgressValue(state)).toBe(0.5)
  })

  it('reports whether an event was taken', () => {
    const state = createDockProgressState()
    expect(applyLibraryStatus(state, status(7, 'DOWNLOADING', 1, 2))).toBe(true)
    expect(applyLibraryStatus(state, status('7x', 'DOWNLOADING', 1, 2))).toBe(false)
    expect([...state.libraries.keys()]).toEqual([7])
  })
})

describe('dockPercent (as the host rounds)', () => {
  it.each([
    [0.25, 25],
    [0.005, 1],
    [0.004, 0],
    [0.375, 38],
    [1.7, 100],
    [-3, 0],
    [null, null],
    [Number.NaN, null],
  ])('%s -> %s', (value, percent) => {
    expect(dockPercent(value)).toBe(percent)
  })
})

describe('DockProgressPusher', () => {
  it('pushes only when the shown per cent changes', () => {
    const pusher = new DockProgressPusher()
    const pushed = [null, 0.1, 0.101, 0.104, 0.106, 0.106, null, null, 0.2].map((v) => pusher.shouldPush(v))
    // The bar starts absent: null is no change; 0.101 and 0.104 still show 10.
    expect(pushed).toEqual([false, true, false, false, true, false, true, false, true])
  })

  it('sends the next value after a failed push', () => {
    const pusher = new DockProgressPusher()
    expect(pusher.shouldPush(0.5)).toBe(true)
    pusher.forget()
    expect(pusher.shouldPush(0.5)).toBe(true)
    expect(pusher.shouldPush(0.5)).toBe(false)
  })
})
