import { afterEach, describe, expect, it, vi } from 'vitest'
import { failureText, invoke, listen, onWindowFocusChanged } from './bridge'
import { installFakeHost, removeFakeHost } from '../testing/fakeHost'

afterEach(removeFakeHost)

describe('bridge', () => {
  it('passes commands and arguments to the host and answers its value', async () => {
    const host = installFakeHost({ greet: 'Hello' })
    await expect(invoke('greet', { name: 'x' })).resolves.toBe('Hello')
    expect(host.calls).toEqual([{ command: 'greet', args: { name: 'x' } }])
  })

  it('rejects with the host failure text', async () => {
    installFakeHost()
    await expect(invoke('nope')).rejects.toBe('Command nope not found')
  })

  it('rejects instead of throwing when there is no host', async () => {
    await expect(invoke('greet')).rejects.toThrow('the host bridge is not available')
    await expect(listen('x', () => {})).rejects.toThrow('the host bridge is not available')
  })

  it('hands event payloads to the handler until unsubscribed', async () => {
    const host = installFakeHost()
    const seen: unknown[] = []
    const off = await listen('download://library-status', (p) => seen.push(p))
    host.emit('download://library-status', { prodNum: 1 })
    off()
    host.emit('download://library-status', { prodNum: 2 })
    expect(seen).toEqual([{ prodNum: 1 }])
  })

  it('reads window focus changes as booleans', async () => {
    const host = installFakeHost()
    const handler = vi.fn()
    await onWindowFocusChanged(handler)
    host.emit('window://focus', true)
    host.emit('window://focus', false)
    host.emit('window://focus', 'true')
    expect(handler.mock.calls).toEqual([[true], [false], [false]])
  })

  it('turns any rejection into a text', () => {
    expect(failureText('x')).toBe('x')
    expect(failureText(new Error('boom'))).toBe('boom')
    expect(failureText(42)).toBe('42')
  })
})
