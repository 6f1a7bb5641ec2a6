import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { checkStoreReply, loggedOperation, storeResult, unauthorizedFlag, UnauthorizedError } from './store'
import { installFakeHost, removeFakeHost, settle, type FakeHost } from '../testing/fakeHost'

let host: FakeHost
beforeEach(() => {
  host = installFakeHost()
  unauthorizedFlag.value = false
})
afterEach(removeFakeHost)

describe('store replies', () => {
  it.each<[unknown, string]>([
    [[], 'shipvault reply is not a JSON object'],
    [null, 'shipvault reply is not a JSON object'],
    ['text', 'shipvault reply is not a JSON object'],
    [{ libs: [] }, "shipvault reply has no 'result' object"],
    [{ result: [] }, "shipvault reply has no 'result' object"],
    [{ result: 'ok' }, "shipvault reply has no 'result' object"],
  ])('storeResult(%j) fails with %j', (reply, message) => {
    expect(() => storeResult(reply)).toThrow(message)
    expect(unauthorizedFlag.value).toBe(false)
  })

  it('answers the result object', () => {
    expect(storeResult({ result: { loggedin: true } })).toEqual({ loggedin: true })
    expect(checkStoreReply({ libs: [] })).toEqual({ libs: [] })
  })

  it('raises the flag and logs once for a rejected session', async () => {
    let failure: unknown
    try {
      checkStoreReply({ status: 'invalid', code: 'unauthorized' })
    } catch (e) {
      failure = e
    }
    expect(failure).toBeInstanceOf(UnauthorizedError)
    expect((failure as Error).name).toBe('UnauthorizedError')
    expect((failure as Error).message).toBe(
      'the shipvault rejected the session (status "invalid", code "unauthorized")',
    )
    expect(unauthorizedFlag.value).toBe(true)
    await settle()
    expect(host.logLines()).toEqual([[null, 'unauthorized access']])
  })

  it('takes only the exact unauthorized form as a rejected session', () => {
    expect(checkStoreReply({ status: 'invalid', code: 'other' })).toEqual({ status: 'invalid', code: 'other' })
    expect(unauthorizedFlag.value).toBe(false)
  })
})

describe('loggedOperation', () => {
  it('logs a failure under the level word and passes it on', async () => {
    await expect(loggedOperation('LOGIN ERROR', 'login', () => Promise.reject('offline'))).rejects.toBe('offline')
    await settle()
    expect(host.logLines()).toEqual([['LOGIN ERROR', 'login failed: offline']])
  })

  it('does not log a rejected session a second time', async () => {
    const run = loggedOperation('LOGIN ERROR', 'login', async () =>
      storeResult({ status: 'invalid', code: 'unauthorized' }),
    )
    await expect(run).rejects.toBeInstanceOf(UnauthorizedError)
    await settle()
    expect(host.logLines()).toEqual([[null, 'unauthorized access']])
  })

  it('answers the value of a successful operation and logs nothing', async () => {
    await expect(loggedOperation('LIBRARY ERROR', 'getLibs', async () => 3)).resolves.toBe(3)
    await settle()
    expect(host.logLines()).toEqual([])
  })
})
