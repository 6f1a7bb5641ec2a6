import { afterEach, describe, expect, it, vi } from 'vitest'
import { failureText, invoke, listen } from './bridge'

afterEach(() => {
  delete (window as { velmora?: unknown }).velmora
})

describe('bridge', () => {
  it('passes commands and arguments to the host', async () => {
    const fake = { invoke: vi.fn().mockResolvedValue('Hello'), listen: vi.fn() }
    ;(window as { velmora?: unknown }).velmora = fake
    await expect(invoke('greet', { name: 'x' })).resolves.toBe('Hello')
    expect(fake.invoke).toHaveBeenCalledWith('greet', { name: 'x' })
  })

  it('rejects with the host failure text', async () => {
    ;(window as { velmora?: unknown }).velmora = { invoke: vi.fn().mockRejectedValue('Command nope not found') }
    await expect(invoke('nope')).rejects.toBe('Command nope not found')
  })

  it('returns the unlisten function of the host', () => {
    const off = vi.fn()
    ;(window as { velmora?: unknown }).velmora = { listen: vi.fn().mockReturnValue(off) }
    expect(listen('download://progress', () => {})).toBe(off)
  })

  it('fails clearly without a host', () => {
    expect(() => invoke('greet')).toThrow('the host bridge is not available')
  })

  it('turns any rejection into a text', () => {
    expect(failureText('x')).toBe('x')
    expect(failureText(new Error('boom'))).toBe('boom')
    expect(failureText(42)).toBe('42')
  })
})
