import { afterEach, describe, expect, it } from 'vitest'
import { installFakeHost, reject, removeFakeHost, storedLoginReplies } from '../testing/fakeHost'
import { forgetLogin, forgetSavedPassword, readRememberedLogin, rememberLogin } from './rememberedLogin'

type Args = Record<string, unknown>

afterEach(removeFakeHost)

// A meta table and a keyring held in maps, answering like the host.
function storeHost(meta: Record<string, unknown>, keyring: Record<string, string> = {}) {
  return installFakeHost(storedLoginReplies(meta, keyring))
}

describe('readRememberedLogin', () => {
  it.each<[string, Record<string, unknown>, Record<string, string>, unknown]>([
    ['nothing stored', {}, {}, null],
    ['an empty account', { login_account: '', login_rememberme: '1' }, { '': 'pw' }, null],
    ['an account that is not a text', { login_account: { a: 1 }, login_rememberme: '1' }, {}, null],
    ['not remembered', { login_account: 'ada', login_rememberme: '0' }, { ada: 'pw' }, { account: 'ada', password: null }],
    ['no flag', { login_account: 'ada' }, { ada: 'pw' }, { account: 'ada', password: null }],
    ['flag "yes"', { login_account: 'ada', login_rememberme: 'yes' }, { ada: 'pw' }, { account: 'ada', password: null }],
    ['flag "1"', { login_account: 'ada', login_rememberme: '1' }, { ada: 'pw' }, { account: 'ada', password: 'pw' }],
    ['flag "true"', { login_account: 'ada', login_rememberme: 'true' }, { ada: 'pw' }, { account: 'ada', password: 'pw' }],
    ['no saved password', { login_account: 'ada', login_rememberme: '1' }, {}, { account: 'ada', password: null }],
    ['an emptied password', { login_account: 'ada', login_rememberme: '1' }, { ada: '' }, { account: 'ada', password: null }],
  ])('%s', async (_name, meta, keyring, remembered) => {
    storeHost(meta, keyring)
    expect(await readRememberedLogin()).toEqual(remembered)
  })

  it('fails when the keyring cannot be read', async () => {
    const host = storeHost({ login_account: 'ada', login_rememberme: '1' })
    host.reply('get_saved_password', reject('keychain error: no keyring'))
    await expect(readRememberedLogin()).rejects.toBe('keychain error: no keyring')
  })
})

describe('rememberLogin and forgetLogin', () => {
  it('remembers, then forgets and empties the saved password', async () => {
    const meta: Record<string, unknown> = {}
    const keyring: Record<string, string> = {}
    storeHost(meta, keyring)
    await rememberLogin('ada', 'pw')
    expect(meta).toEqual({ login_account: 'ada', login_rememberme: '1' })
    expect(await readRememberedLogin()).toEqual({ account: 'ada', password: 'pw' })
    await forgetLogin()
    expect(meta).toEqual({ login_account: '', login_rememberme: '0' })
    expect(keyring).toEqual({ ada: '' })
    expect(await readRememberedLogin()).toBeNull()
  })

  it('stops at the first failure of remembering', async () => {
    const host = storeHost({})
    host.reply('db_set_meta', reject('database error: locked'))
    await expect(rememberLogin('ada', 'pw')).rejects.toBe('database error: locked')
    expect(host.calls.map((c) => c.command)).toEqual(['db_set_meta'])
  })

  it('touches no keyring entry without an account', async () => {
    const host = storeHost({ login_account: '' })
    await forgetLogin()
    expect(host.callsOf('set_saved_password')).toEqual([])
  })

  it('does every step it can and passes the first failure on', async () => {
    const meta: Record<string, unknown> = { login_account: 'ada', login_rememberme: '1' }
    const keyring = { ada: 'pw' }
    const host = storeHost(meta, keyring)
    host.reply('db_set_meta', ({ metaKey, metaValue }: Args) => {
      if (metaKey === 'login_rememberme') throw 'database error: locked'
      meta[metaKey as string] = metaValue
      return null
    })
    await expect(forgetLogin()).rejects.toBe('database error: locked')
    expect(meta.login_account).toBe('')
    expect(keyring).toEqual({ ada: '' })
  })

  it('still forgets when the remembered account cannot be read', async () => {
    const host = storeHost({ login_account: 'ada', login_rememberme: '1' })
    host.reply('db_get_meta', reject('database error: corrupt'))
    await expect(forgetLogin()).rejects.toBe('database error: corrupt')
    expect(host.callsOf('db_set_meta')).toEqual([
      { metaKey: 'login_rememberme', metaValue: '0' },
      { metaKey: 'login_account', metaValue: '' },
    ])
  })
})

// A locked keyring asks to be unlocked whenever it is touched: a sign-in
// without "Remember Me" touches it only to forget a password remembered for
// that same account.
describe('the keyring at a sign-in without "Remember Me"', () => {
  const keyringCalls = (host: ReturnType<typeof storeHost>) =>
    host.calls.filter((c) => c.command.endsWith('_saved_password')).map((c) => [c.command, c.args])

  it.each<[string, Record<string, unknown>, unknown[], Record<string, unknown>]>([
    ['nothing remembered', {}, [], {}],
    ['a login remembered before but forgotten', { login_account: 'ada', login_rememberme: '0' }, [], { login_rememberme: '0' }],
    ['another account remembered', { login_account: 'bob', login_rememberme: '1' }, [], { login_rememberme: '1' }],
    [
      'this account remembered',
      { login_account: 'ada', login_rememberme: '1' },
      [['set_saved_password', { account: 'ada', password: '' }]],
      { login_account: 'ada', login_rememberme: '0' },
    ],
    [
      'this account remembered as "true"',
      { login_account: 'ada', login_rememberme: 'true' },
      [['set_saved_password', { account: 'ada', password: '' }]],
      { login_rememberme: '0' },
    ],
  ])('%s', async (_name, meta, calls, after) => {
    const host = storeHost(meta, { ada: 'pw', bob: 'pw2' })
    await forgetSavedPassword('ada')
    expect(keyringCalls(host)).toEqual(calls)
    expect(meta).toMatchObject(after)
  })

  it('keeps the login remembered when the keyring refuses, so the next one tries again', async () => {
    const meta = { login_account: 'ada', login_rememberme: '1' }
    const host = storeHost(meta)
    host.reply('set_saved_password', reject('keychain error: locked'))
    await expect(forgetSavedPassword('ada')).rejects.toBe('keychain error: locked')
    expect(meta.login_rememberme).toBe('1')
  })

  it('signing out touches the keyring only when a password was remembered', async () => {
    const keyring = { ada: 'pw' }
    const host = storeHost({ login_account: 'ada', login_rememberme: '0' }, keyring)
    await forgetLogin()
    expect(keyringCalls(host)).toEqual([])
    expect(keyring).toEqual({ ada: 'pw' })
  })
})
