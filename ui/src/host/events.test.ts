import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { mount } from '@vue/test-utils'
import { onLibraryStatus, useSubscription } from './events'
import { installFakeHost, removeFakeHost, settle } from '../testing/fakeHost'
import { runWindowAction } from './window'
import { logMessage } from './commands'

afterEach(removeFakeHost)

function subscriber(subscribe: () => Promise<() => void>, failed = vi.fn(), after = vi.fn()) {
  return defineComponent({
    setup() {
      useSubscription(subscribe, failed, after)
      return () => h('div')
    },
  })
}

describe('useSubscription', () => {
  it('ends the subscription when the component is unmounted', async () => {
    const host = installFakeHost()
    const seen: unknown[] = []
    const after = vi.fn()
    const wrapper = mount(subscriber(() => onLibraryStatus((s) => seen.push(s)), vi.fn(), after))
    await settle()
    expect(after).toHaveBeenCalledOnce()
    host.emit('download://library-status', { prodNum: 1 })
    wrapper.unmount()
    host.emit('download://library-status', { prodNum: 2 })
    expect(seen).toEqual([{ prodNum: 1 }])
    expect(host.listenerCount('download://library-status')).toBe(0)
  })

  it('ends a subscription that arrives after the component is gone', async () => {
    let arrive: (off: () => void) => void = () => {}
    const off = vi.fn()
    const after = vi.fn()
    const wrapper = mount(subscriber(() => new Promise((resolve) => (arrive = resolve)), vi.fn(), after))
    wrapper.unmount()
    arrive(off)
    await settle()
    expect(off).toHaveBeenCalledOnce()
    expect(after).not.toHaveBeenCalled()
  })

  it('reports a failed subscription', async () => {
    const host = installFakeHost()
    host.failListen = true
    const failed = vi.fn()
    mount(subscriber(() => onLibraryStatus(() => {}), failed))
    await settle()
    expect(failed).toHaveBeenCalledOnce()
  })
})

describe('window actions and the log', () => {
  it('answers true when the window operation works', async () => {
    installFakeHost()
    await expect(runWindowAction('close', async () => {})).resolves.toBe(true)
  })

  it('logs and answers false when it fails', async () => {
    const host = installFakeHost()
    await expect(runWindowAction('minimize', () => Promise.reject(new Error('no window')))).resolves.toBe(false)
    expect(host.logLines()).toEqual([['WINDOW ERROR', 'cannot minimize the window: no window']])
  })

  it('never rejects when the log itself fails', async () => {
    installFakeHost({ log_message: () => Promise.reject('disk full') })
    await expect(logMessage(null, 'x')).resolves.toBeUndefined()
    removeFakeHost()
    await expect(logMessage(null, 'x')).resolves.toBeUndefined()
  })
})
