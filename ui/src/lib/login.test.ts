import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { unauthorizedFlag } from '../host/store'
import type { Session } from '../host/types'
import { installFakeHost, reject, removeFakeHost, storedLoginReplies } from '../testing/fakeHost'
import {
  loginWithPassword,
  readLibraryList,
  readLoginResult,
  recordLogin,
  resendOneTimeCode,
  saveLibraries,
  verifyOneTimeCode,
} from './login'

const USER = { user_id: 7, firstname: 'Ada', secret: 's3cr3t', authy_id: '', phone: '', points: 12 }
const SESSION: Session = {
  userinfo: { ...USER, authy_id: '88001', phone: '+1 555' },
  auth: { secret: 's3cr3t', userId: 7 },
}

beforeEach(() => {
  unauthorizedFlag.value = false
})
afterEach(removeFakeHost)

describe('readLoginResult', () => {
  const session = (info: Partial<typeof USER>) => {
    const userinfo = { ...USER, ...info }
    return { userinfo, auth: { secret: userinfo.secret, userId: userinfo.user_id } }
  }
  it.each<[string, Record<string, unknown>, unknown]>([
    ['refused', { loggedin: false, error: 'Incorrect username or password.' }, { kind: 'rejected', error: 'Incorrect username or password.' }],
    ['loggedin only as the boolean true', { loggedin: 'true', error: 'x', userinfo: USER }, { kind: 'rejected', error: 'x' }],
    ['loggedin 1', { loggedin: 1, userinfo: USER }, { kind: 'rejected', error: '' }],
    ['no userinfo', { loggedin: true, error: 'no user' }, { kind: 'rejected', error: 'no user' }],
    ['userinfo an array', { loggedin: true, userinfo: [USER] }, { kind: 'rejected', error: '' }],
    ['user_id missing', { loggedin: true, userinfo: { ...USER, user_id: undefined } }, { kind: 'rejected', error: '' }],
    ['user_id not numeric', { loggedin: true, error: '<b>bad</b>', userinfo: { ...USER, user_id: 'abc' } }, { kind: 'rejected', error: '<b>bad</b>' }],
    ['user_id not whole', { loggedin: true, userinfo: { ...USER, user_id: 7.5 } }, { kind: 'rejected', error: '' }],
    ['user_id beyond safe integers', { loggedin: true, userinfo: { ...USER, user_id: 2 ** 60 } }, { kind: 'rejected', error: '' }],
    ['error not a text', { loggedin: false, error: { msg: 'x' } }, { kind: 'rejected', error: '' }],
    ['user_id as text', { loggedin: true, userinfo: { ...USER, user_id: '42' } }, { kind: 'logged-in', session: session({ user_id: 42 }) }],
    [
      'wrongly typed fields',
      { loggedin: true, userinfo: { user_id: 7, firstname: 5, secret: null, authy_id: 88001, phone: [], points: 'many' } },
      { kind: 'logged-in', session: session({ firstname: '', secret: '', points: 0 }) },
    ],
    ['points as text', { loggedin: true, userinfo: { ...USER, points: ' 30 ' } }, { kind: 'logged-in', session: session({ points: 30 }) }],
    [
      'second step',
      { loggedin: true, perform2fa: true, userinfo: { ...USER, authy_id: '88001', phone: '+1 555' } },
      { kind: 'otp-required', session: session({ authy_id: '88001', phone: '+1 555' }), phone: '+1 555' },
    ],
    ['second step without an authy id', { loggedin: true, perform2fa: true, userinfo: USER }, { kind: 'logged-in', session: session({}) }],
    ['perform2fa not the boolean true', { loggedin: true, perform2fa: 'true', userinfo: { ...USER, authy_id: '88001' } }, { kind: 'logged-in', session: session({ authy_id: '88001' }) }],
  ])('%s', (_name, result, outcome) => {
    expect(readLoginResult(result)).toEqual(outcome)
  })
})

describe('loginWithPassword', () => {
  it('sends the fields as typed', async () => {
    const host = installFakeHost({ api_login: { result: { loggedin: true, userinfo: USER } } })
    const outcome = await loginWithPassword(' ada@example.com', 'p&ss word')
    expect(outcome.kind).toBe('logged-in')
    expect(host.callsOf('api_login')).toEqual([{ username: ' ada@example.com', password: 'p&ss word' }])
  })

  it.each<[string, unknown, string]>([
    ['a failed command', reject('shipvault api error: error sending request for url (https://x/login.php)'), 'shipvault api error: error sending request for url (https://x/login.php)'],
    ['an array', [], 'shipvault reply is not a JSON object'],
    ['a text', 'Service Unavailable', 'shipvault reply is not a JSON object'],
    ['no result', { status: 'ok' }, "shipvault reply has no 'result' object"],
  ])('fails on %s and writes it once', async (_name, reply, message) => {
    const host = installFakeHost({ api_login: reply })
    await expect(loginWithPassword('a', 'b')).rejects.toThrow(message)
    expect(host.logLines()).toEqual([['LOGIN ERROR', `login failed: ${message}`]])
  })

  it('raises the unauthorized flag and writes it once', async () => {
    const host = installFakeHost({ api_login: { status: 'invalid', code: 'unauthorized' } })
    await expect(loginWithPassword('a', 'b')).rejects.toMatchObject({ name: 'UnauthorizedError' })
    expect(unauthorizedFlag.value).toBe(true)
    expect(host.logLines()).toEqual([[null, 'unauthorized access']])
  })
})

describe('one-time code', () => {
  it('verifies with the session and the authy id', async () => {
    const host = installFakeHost({ api_verify_otp: { result: { verified: true, error: '' } } })
    expect(await verifyOneTimeCode(SESSION, '123456')).toEqual({ verified: true, error: '' })
    expect(host.callsOf('api_verify_otp')).toEqual([{ auth: SESSION.auth, otp: '123456', authyId: '88001' }])
  })

  it('reads a refusal and loosely typed answers', async () => {
    installFakeHost({
      api_verify_otp: { result: { verified: 'true', error: 'Invalid security code.' } },
      api_resend_otp: { result: { sent: 1, error: 42 } },
    })
    expect(await verifyOneTimeCode(SESSION, '1')).toEqual({ verified: false, error: 'Invalid security code.' })
    expect(await resendOneTimeCode(SESSION)).toEqual({ sent: false, error: '' })
  })

  it('writes failures under their operation names', async () => {
    const host = installFakeHost({ api_verify_otp: reject('boom'), api_resend_otp: { result: null } })
    await expect(verifyOneTimeCode(SESSION, '1')).rejects.toBe('boom')
    await expect(resendOneTimeCode(SESSION)).rejects.toThrow("shipvault reply has no 'result' object")
    expect(host.callsOf('api_resend_otp')).toEqual([{ auth: SESSION.auth, authyId: '88001' }])
    expect(host.logLines()).toEqual([
      ['LOGIN ERROR', 'verifyOTP failed: boom'],
      ['LOGIN ERROR', "resendOTP failed: shipvault reply has no 'result' object"],
    ])
  })
})

describe('readLibraryList', () => {
  const full = {
    prod_num: 101,
    prod_name: 'Grand <i>Piano</i>',
    date: 1700000000,
    serial_no: 'S-1',
    download_code: 'dc1',
    prod_version: '1.2',
    discontinued: 0,
    display_version: '1.2.0',
    nicnt_name: 'Grand',
    change_log: 'x'.repeat(100_000),
  }
  it('reads each element and skips the ones without a usable product number', () => {
    const libs = [
      full,
      { prod_num: '102', prod_name: 7, date: '17', discontinued: 'yes' },
      { prod_num: 'abc', prod_name: 'no number' },
      { prod_name: 'missing number' },
      { prod_num: 1.5 },
      { prod_num: 2 ** 60 },
      null,
      'text',
      [103],
    ]
    expect(readLibraryList({ libs })).toEqual([
      full,
      {
        prod_num: 102,
        prod_name: '',
        date: 17,
        serial_no: '',
        download_code: '',
        prod_version: '',
        discontinued: 0,
        display_version: '',
        nicnt_name: '',
        change_log: '',
      },
    ])
  })

  it.each<[string, unknown, string]>([
    ['no libs', {}, "libs.php reply has no 'libs' array"],
    ['libs an object', { libs: { 0: {} } }, "libs.php reply has no 'libs' array"],
    ['an array reply', [], 'shipvault reply is not a JSON object'],
  ])('fails on %s', (_name, reply, message) => {
    expect(() => readLibraryList(reply)).toThrow(message)
  })
})

describe('saveLibraries', () => {
  it('stores the records under the account', async () => {
    const host = installFakeHost({ api_get_libs: { libs: [{ prod_num: 5, prod_name: 'A' }, {}] }, db_upsert_libraries: null })
    expect(await saveLibraries(SESSION.auth)).toBe(1)
    expect(host.callsOf('api_get_libs')).toEqual([{ auth: SESSION.auth }])
    const [call] = host.callsOf('db_upsert_libraries')
    expect(call.userId).toBe(7)
    expect(call.libs).toMatchObject([{ prod_num: 5, prod_name: 'A' }])
  })

  it('stores nothing for an empty list', async () => {
    const host = installFakeHost({ api_get_libs: { libs: [{ prod_num: null }] }, db_upsert_libraries: null })
    expect(await saveLibraries(SESSION.auth)).toBe(0)
    expect(host.callsOf('db_upsert_libraries')).toEqual([])
  })

  it('writes each failure once', async () => {
    const host = installFakeHost({ api_get_libs: { status: 'ok' } })
    await expect(saveLibraries(SESSION.auth)).rejects.toThrow("libs.php reply has no 'libs' array")
    host.reply('api_get_libs', { libs: [{ prod_num: 5 }] }).reply('db_upsert_libraries', reject('database error: full'))
    await expect(saveLibraries(SESSION.auth)).rejects.toBe('database error: full')
    host.reply('api_get_libs', { status: 'invalid', code: 'unauthorized' })
    await expect(saveLibraries(SESSION.auth)).rejects.toMatchObject({ name: 'UnauthorizedError' })
    expect(host.logLines()).toEqual([
      ['LIBRARY ERROR', "getLibs failed: libs.php reply has no 'libs' array"],
      ['LIBRARY ERROR', 'addLibrarytoDB failed: database error: full'],
      [null, 'unauthorized access'],
    ])
  })
})

describe('recordLogin', () => {
  it('starts the session, clears the unauthorized flag and remembers the login', async () => {
    unauthorizedFlag.value = true
    const host = installFakeHost({ db_set_meta: null, set_saved_password: null })
    await recordLogin('remember', 'ada@example.com', 'pw')
    expect(unauthorizedFlag.value).toBe(false)
    expect(host.calls.map((c) => [c.command, c.args])).toEqual([
      ['log_message', { level: 'login', message: 'New session started' }],
      ['db_set_meta', { metaKey: 'login_account', metaValue: 'ada@example.com' }],
      ['db_set_meta', { metaKey: 'login_rememberme', metaValue: '1' }],
      ['set_saved_password', { account: 'ada@example.com', password: 'pw' }],
    ])
  })

  it('forgets a password remembered for the account when the login is not to be remembered', async () => {
    const meta: Record<string, unknown> = { login_account: 'ada@example.com', login_rememberme: '1' }
    const keyring = { 'ada@example.com': 'pw' }
    installFakeHost(storedLoginReplies(meta, keyring))
    await recordLogin('forget', 'ada@example.com', 'pw')
    expect(keyring).toEqual({ 'ada@example.com': '' })
    expect(meta).toEqual({ login_account: 'ada@example.com', login_rememberme: '0' })
  })

  it('leaves a remembered login as it is', async () => {
    const host = installFakeHost()
    await recordLogin('keep', 'ada@example.com', 'pw')
    expect(host.calls.map((c) => c.command)).toEqual(['log_message'])
  })

  it('writes a failure without the password and goes on', async () => {
    const host = installFakeHost({
      ...storedLoginReplies({ login_account: 'ada', login_rememberme: '1' }, {}),
      set_saved_password: reject('keychain error: locked'),
    })
    await recordLogin('remember', 'ada', 'hunter2')
    await recordLogin('forget', 'ada', 'hunter2')
    expect(host.logLines()).toEqual([
      ['login', 'New session started'],
      [null, 'remember-me failed: keychain error: locked'],
      ['login', 'New session started'],
      [null, 'cannot clear the saved password: keychain error: locked'],
    ])
  })
})
