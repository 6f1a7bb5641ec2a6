import { afterEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import WinControls from './WinControls.vue'
import { installFakeHost, removeFakeHost, settle } from '../testing/fakeHost'

afterEach(() => {
  removeFakeHost()
  document.body.className = 'focus'
})

describe('WinControls', () => {
  it('follows the window focus on the page body while mounted', async () => {
    const host = installFakeHost()
    document.body.className = 'focus'
    const wrapper = mount(WinControls)
    await settle()
    host.emit('window://focus', false)
    expect(document.body.classList.contains('focus')).toBe(false)
    host.emit('window://focus', true)
    expect(document.body.classList.contains('focus')).toBe(true)
    wrapper.unmount()
    expect(host.listenerCount('window://focus')).toBe(0)
  })

  it('minimizes and closes the window by its named buttons', async () => {
    const host = installFakeHost()
    const wrapper = mount(WinControls)
    const buttons = wrapper.findAll('button').map((b) => b.attributes('aria-label'))
    expect(buttons).toEqual(['Minimize', 'Close'])
    await wrapper.get('[aria-label="Minimize"]').trigger('click')
    await wrapper.get('[aria-label="Close"]').trigger('click')
    await settle()
    expect(host.window).toMatchObject({ minimize: 1, close: 1 })
  })

  it('logs a window operation that fails, and a focus subscription that fails', async () => {
    const host = installFakeHost()
    host.failListen = true
    const bridge = (window as unknown as { velmora: { window: { close: () => void } } }).velmora
    bridge.window.close = () => {
      throw new Error('no window')
    }
    const wrapper = mount(WinControls)
    await wrapper.get('[aria-label="Close"]').trigger('click')
    await settle()
    expect(host.logLines()).toEqual([
      ['WINDOW ERROR', 'cannot follow window focus changes: cannot listen'],
      ['WINDOW ERROR', 'cannot close the window: no window'],
    ])
  })
})
