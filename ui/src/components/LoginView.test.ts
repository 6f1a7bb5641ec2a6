import { mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { unauthorizedFlag } from '../host/store'
import type { Session } from '../host/types'
import { agreementAccepted, markAgreementAccepted } from '../lib/agreement'
import { forgotPasswordUrl, otpAppUrl, storeDomain } from '../lib/config'
import { clearPage, installFakeHost, reject, settle, storedLoginReplies, type FakeHost } from '../testing/fakeHost'
import LoginView from './LoginView.vue'

type Args = Record<string, unknown>

const ADA = { user_id: 7, firstname: 'Ada', secret: 'sek', authy_id: '', phone: '', points: 3 }
const OTP_USER = { ...ADA, user_id: 8, authy_id: '88001', phone: '+1 555 0100' }
const TRY_LATER = "We couldn't process the login. Please try again after sometime."

let wrapper: VueWrapper | null = null
let meta: Record<string, unknown>
let keyring: Record<string, string>

// The store knows "ada" (password "pw") and "otp" (password "pw", code
// "123456"); the meta table and keyring are maps.
function storeHost(): FakeHost {
  return installFakeHost({
    api_login: ({ username, password }: Args) => {
      if (password !== 'pw') return { result: { loggedin: false, error: 'Incorrect username or password.' } }
      if (username === 'otp') return { result: { loggedin: true, perform2fa: true, userinfo: OTP_USER } }
      return { result: { loggedin: true, perform2fa: false, userinfo: ADA } }
    },
    api_verify_otp: ({ otp }: Args) =>
      otp === '123456'
        ? { result: { verified: true, error: '' } }
        : { result: { verified: false, error: 'Invalid security code.' } },
    api_resend_otp: { result: { sent: true, error: '' } },
    api_get_libs: { libs: [{ prod_num: 101, prod_name: 'Piano' }] },
    db_upsert_libraries: null,
    open_url: null,
    ...storedLoginReplies(meta, keyring),
  })
}

async function mountView(props: Record<string, unknown> = {}): Promise<VueWrapper> {
  wrapper = mount(LoginView, { props, attachTo: document.body })
  await settle(10)
  return wrapper
}

const field = (w: VueWrapper, name: string) => w.find(`input[aria-label="${name}"]`)
const fieldValue = (w: VueWrapper, name: string) => (field(w, name).element as HTMLInputElement).value
const link = (w: VueWrapper, text: string) => w.findAll('a').find((a) => a.text() === text)!
const messages = (w: VueWrapper) => w.findAll('.login-message').map((m) => m.element.textContent)
const spinnerShown = (w: VueWrapper) => w.find('.md-progress-circular').exists()
const sessions = (w: VueWrapper) => (w.emitted('login-succeeded') ?? []).map((e) => e[0] as Session)

async function typeLogin(w: VueWrapper, username: string, password: string, remember = false): Promise<void> {
  await field(w, 'USERNAME').setValue(username)
  await field(w, 'PASSWORD').setValue(password)
  if (remember) await w.find('input[type="checkbox"]').setValue(true)
  await w.find('form').trigger('submit')
  await settle(10)
}

beforeEach(() => {
  meta = {}
  keyring = {}
  unauthorizedFlag.value = false
  markAgreementAccepted()
})
afterEach(() => {
  wrapper = clearPage(wrapper)
  agreementAccepted.value = false
})

describe('LoginView: the form', () => {
  it('shows the form with the user name focused and nothing to say', async () => {
    storeHost()
    const w = await mountView()
    expect(w.find('img').attributes('width')).toBe('200')
    expect(field(w, 'USERNAME').attributes('type')).toBe('email')
    expect(field(w, 'USERNAME').attributes('placeholder')).toBe('USERNAME')
    expect(field(w, 'PASSWORD').attributes('type')).toBe('password')
    expect(document.activeElement).toBe(field(w, 'USERNAME').element)
    expect(w.find('label').text()).toBe('Remember Me')
    expect((w.find('input[type="checkbox"]').element as HTMLInputElement).checked).toBe(false)
    expect(w.find('button[type="submit"]').text()).toBe('LOGIN')
    expect(messages(w)).toEqual(['\u00a0'])
    expect(spinnerShown(w)).toBe(false)
    // A typed user name that is not an e-mail address is still sent.
    expect(w.find('form').attributes('novalidate')).toBeDefined()
  })

  it('signs in, hands the session on, forgets the typed password and saves the libraries', async () => {
    const host = storeHost()
    keyring.ada = 'old password'
    unauthorizedFlag.value = true
    const w = await mountView()
    await typeLogin(w, 'ada', 'pw')
    expect(host.callsOf('api_login')).toEqual([{ username: 'ada', password: 'pw' }])
    expect(sessions(w)).toEqual([{ userinfo: ADA, auth: { secret: 'sek', userId: 7 } }])
    expect(w.emitted('libraries-saved')).toHaveLength(1)
    expect(host.callsOf('db_upsert_libraries')).toMatchObject([{ userId: 7, libs: [{ prod_num: 101 }] }])
    expect(fieldValue(w, 'PASSWORD')).toBe('')
    expect(spinnerShown(w)).toBe(false)
    expect(unauthorizedFlag.value).toBe(false)
    // "Remember Me" unticked and no login remembered: the keyring is not
    // touched (a locked one would ask to be unlocked).
    expect(keyring).toEqual({ ada: 'old password' })
    expect(meta).toEqual({})
    expect(host.logLines()).toEqual([['login', 'New session started']])
    // The session goes out before the library list is asked for.
    const order = host.calls.map((c) => c.command).filter((c) => c !== 'log_message' && c !== 'db_get_meta')
    expect(order).toEqual(['api_login', 'api_get_libs', 'db_upsert_libraries'])
  })

  it('remembers the login when "Remember Me" is ticked', async () => {
    storeHost()
    const w = await mountView()
    await typeLogin(w, 'ada', 'pw', true)
    expect(meta).toEqual({ login_account: 'ada', login_rememberme: '1' })
    expect(keyring).toEqual({ ada: 'pw' })
  })

  it('shows the store\'s refusal as text and keeps the form usable', async () => {
    const host = storeHost()
    host.reply('api_login', { result: { loggedin: false, error: '<img src=x onerror=alert(1)>' + 'x'.repeat(50_000) } })
    const w = await mountView()
    await typeLogin(w, 'ada', 'wrong')
    expect(messages(w)).toEqual(['<img src=x onerror=alert(1)>' + 'x'.repeat(50_000)])
    expect(w.find('.login-messages img').exists()).toBe(false)
    expect(spinnerShown(w)).toBe(false)
    expect(sessions(w)).toEqual([])
    host.reply('api_login', { result: { loggedin: false, error: 'Incorrect username or password.' } })
    await typeLogin(w, 'ada', 'wrong')
    expect(messages(w)).toEqual(['Incorrect username or password.'])
  })

  it.each<[string, unknown]>([
    ['a failed request', reject('shipvault api error: error sending request for url (https://x/)')],
    ['a reply without a result', { status: 'ok' }],
    ['a reply that is not an object', '<html>down</html>'],
  ])('shows the connection lines for %s', async (_name, reply) => {
    const host = storeHost()
    host.reply('api_login', reply)
    const w = await mountView()
    await typeLogin(w, 'ada', 'pw')
    expect(messages(w)).toEqual([
      `We couldn't access ${storeDomain} to verify your login information.`,
      'Please make sure your Velmora Manager is not blocked from accessing the internet.',
      'Turning off your firewall or antivirus software temporarily might help!',
    ])
    expect(spinnerShown(w)).toBe(false)
    const lines = host.logLines()
    expect(lines).toHaveLength(1)
    expect(lines[0][0]).toBe('LOGIN ERROR')
    expect(lines[0][1]).toMatch(/^login failed: /)
  })

  it('writes a rejected session once, as "unauthorized access"', async () => {
    const host = storeHost()
    host.reply('api_login', { status: 'invalid', code: 'unauthorized' })
    const w = await mountView()
    await typeLogin(w, 'ada', 'pw')
    expect(unauthorizedFlag.value).toBe(true)
    expect(host.logLines()).toEqual([[null, 'unauthorized access']])
    expect(spinnerShown(w)).toBe(false)
  })

  it('rejects a non-numeric account number with the store\'s text', async () => {
    const host = storeHost()
    host.reply('api_login', { result: { loggedin: true, error: '', userinfo: { ...ADA, user_id: '7; DROP' } } })
    const w = await mountView()
    await typeLogin(w, 'ada', 'pw')
    expect(sessions(w)).toEqual([])
    expect(messages(w)).toEqual(['\u00a0'])
    expect(spinnerShown(w)).toBe(false)
  })

  it('still reports the libraries saved when the list is empty or cannot be fetched', async () => {
    const host = storeHost()
    host.reply('api_get_libs', { libs: [] })
    const w = await mountView()
    await typeLogin(w, 'ada', 'pw')
    expect(host.callsOf('db_upsert_libraries')).toEqual([])
    expect(w.emitted('libraries-saved')).toHaveLength(1)
    host.reply('api_get_libs', reject('shipvault api error: HTTP status server error (500 Internal Server Error)'))
    await w.setProps({ resetSignal: 1 })
    await typeLogin(w, 'ada', 'pw')
    expect(w.emitted('libraries-saved')).toHaveLength(2)
    expect(host.logLines()).toContainEqual([
      'LIBRARY ERROR',
      'getLibs failed: shipvault api error: HTTP status server error (500 Internal Server Error)',
    ])
  })

  it('empties the password and stops the spinner on each reset', async () => {
    const host = storeHost()
    let answer: (value: unknown) => void = () => {}
    host.reply('api_login', () => new Promise((resolve) => (answer = resolve)))
    const w = await mountView()
    await typeLogin(w, 'ada', 'pw')
    expect(spinnerShown(w)).toBe(true)
    // One login at a time.
    await w.find('form').trigger('submit')
    expect(host.callsOf('api_login')).toHaveLength(1)
    await w.setProps({ resetSignal: 1 })
    await settle()
    expect(fieldValue(w, 'PASSWORD')).toBe('')
    expect(fieldValue(w, 'USERNAME')).toBe('ada')
    expect(spinnerShown(w)).toBe(false)
    answer({ result: { loggedin: false, error: 'late' } })
  })

  it('opens the password page through the host', async () => {
    const host = storeHost()
    const w = await mountView()
    await link(w, 'Forgot Password').trigger('click')
    expect(host.callsOf('open_url')).toEqual([{ url: forgotPasswordUrl }])
  })
})

describe('LoginView: the one-time code', () => {
  async function codePanel(): Promise<[VueWrapper, FakeHost]> {
    const host = storeHost()
    const w = await mountView()
    await typeLogin(w, 'otp', 'pw')
    return [w, host]
  }

  it('asks for the code with the phone number, the code field focused', async () => {
    const [w] = await codePanel()
    expect(field(w, 'SECURITY CODE').exists()).toBe(true)
    expect(document.activeElement).toBe(field(w, 'SECURITY CODE').element)
    expect(w.find('.code-prompt').element.textContent).toBe(
      ' Enter the security code sent to your phone number (+1 555 0100) or generated using Authy App. ',
    )
    expect(w.find('.code-links').element.textContent).toBe('Cancel | Resend Security Code')
    expect(w.find('form').isVisible()).toBe(false)
    expect(sessions(w)).toEqual([])
  })

  it('sends nothing without a code', async () => {
    const [w, host] = await codePanel()
    await w.find('.code-form').trigger('submit')
    await settle()
    expect(messages(w)).toContain('Fill Security Code')
    expect(host.callsOf('api_verify_otp')).toEqual([])
  })

  it('shows a refused code, then signs in with the right one', async () => {
    const [w, host] = await codePanel()
    await field(w, 'SECURITY CODE').setValue('000000')
    await w.find('.code-form').trigger('submit')
    await settle()
    expect(messages(w)).toContain('Invalid security code.')
    await field(w, 'SECURITY CODE').setValue('123456')
    await w.find('.code-form').trigger('submit')
    await settle(10)
    expect(host.callsOf('api_verify_otp')[1]).toEqual({
      auth: { secret: 'sek', userId: 8 },
      otp: '123456',
      authyId: '88001',
    })
    expect(sessions(w)).toHaveLength(1)
    expect(sessions(w)[0].auth.userId).toBe(8)
    expect(w.find('.code-form').exists()).toBe(false)
    expect(fieldValue(w, 'PASSWORD')).toBe('')
    expect(w.emitted('libraries-saved')).toHaveLength(1)
  })

  it('resends the code, and says so', async () => {
    const [w, host] = await codePanel()
    await link(w, 'Resend Security Code').trigger('click')
    await settle()
    expect(host.callsOf('api_resend_otp')).toEqual([{ auth: { secret: 'sek', userId: 8 }, authyId: '88001' }])
    expect(messages(w)).toContain('We have resent the security code on your phone.')
    host.reply('api_resend_otp', { result: { sent: false, error: 'Too many requests.' } })
    await link(w, 'Resend Security Code').trigger('click')
    await settle()
    expect(messages(w)).toContain('Too many requests.')
  })

  it.each<[string, string]>([
    ['verify', 'verifyOTP'],
    ['resend', 'resendOTP'],
  ])('a failed %s asks to try later and writes the failure', async (action, name) => {
    const [w, host] = await codePanel()
    host.reply('api_verify_otp', reject('shipvault api error: boom')).reply('api_resend_otp', reject('shipvault api error: boom'))
    if (action === 'verify') {
      await field(w, 'SECURITY CODE').setValue('123456')
      await w.find('.code-form').trigger('submit')
    } else {
      await link(w, 'Resend Security Code').trigger('click')
    }
    await settle()
    expect(messages(w)).toContain(TRY_LATER)
    expect(w.find('.code-form .md-progress-circular').exists()).toBe(false)
    expect(host.logLines()).toEqual([
      ['LOGIN ERROR', `${name} failed: shipvault api error: boom`],
      [null, `${name} failed: shipvault api error: boom`],
    ])
  })

  it('writes a rejected session once by the store and once by the panel', async () => {
    const [w, host] = await codePanel()
    host.reply('api_verify_otp', { status: 'invalid', code: 'unauthorized' })
    await field(w, 'SECURITY CODE').setValue('123456')
    await w.find('.code-form').trigger('submit')
    await settle()
    expect(host.logLines()).toEqual([
      [null, 'unauthorized access'],
      [null, 'verifyOTP failed: the shipvault rejected the session (status "invalid", code "unauthorized")'],
    ])
  })

  it('Cancel goes back to the form', async () => {
    const [w] = await codePanel()
    await field(w, 'SECURITY CODE').setValue('12')
    await link(w, 'Cancel').trigger('click')
    await settle()
    expect(w.find('.code-form').exists()).toBe(false)
    expect(w.find('form').isVisible()).toBe(true)
    expect(spinnerShown(w)).toBe(false)
    await typeLogin(w, 'otp', 'pw')
    expect(fieldValue(w, 'SECURITY CODE')).toBe('')
  })

  it('opens the code app page through the host', async () => {
    const [w, host] = await codePanel()
    await link(w, 'Authy App').trigger('click')
    expect(host.callsOf('open_url')).toEqual([{ url: otpAppUrl }])
  })

  it('signs in at once when the store asks for a code but gives no authy id', async () => {
    const host = storeHost()
    host.reply('api_login', { result: { loggedin: true, perform2fa: true, userinfo: { ...OTP_USER, authy_id: '' } } })
    const w = await mountView()
    await typeLogin(w, 'otp', 'pw')
    expect(field(w, 'SECURITY CODE').exists()).toBe(false)
    expect(sessions(w)).toHaveLength(1)
  })
})

describe('LoginView: the remembered login', () => {
  it('waits for the agreement, then signs in without writing the remembered values again', async () => {
    agreementAccepted.value = false
    meta = { login_account: 'ada', login_rememberme: '1' }
    keyring = { ada: 'pw' }
    const host = storeHost()
    const w = await mountView()
    expect(host.callsOf('db_get_meta')).toEqual([])
    expect(host.callsOf('api_login')).toEqual([])
    // A login attempt through the form before the agreement does nothing.
    await typeLogin(w, 'ada', 'pw')
    expect(host.callsOf('api_login')).toEqual([])

    markAgreementAccepted()
    await settle(10)
    expect(host.callsOf('api_login')).toEqual([{ username: 'ada', password: 'pw' }])
    expect(sessions(w)).toHaveLength(1)
    expect(w.emitted('libraries-saved')).toHaveLength(1)
    expect(host.callsOf('db_set_meta')).toEqual([])
    expect(host.callsOf('set_saved_password')).toEqual([])
    expect(keyring).toEqual({ ada: 'pw' })
    expect(fieldValue(w, 'PASSWORD')).toBe('')
    expect((w.find('input[type="checkbox"]').element as HTMLInputElement).checked).toBe(false)
  })

  it('fills the user name only when the login is not remembered', async () => {
    meta = { login_account: 'ada', login_rememberme: '0' }
    keyring = { ada: 'pw' }
    const host = storeHost()
    const w = await mountView()
    expect(fieldValue(w, 'USERNAME')).toBe('ada')
    expect(fieldValue(w, 'PASSWORD')).toBe('')
    expect(host.callsOf('api_login')).toEqual([])
    expect(host.callsOf('get_saved_password')).toEqual([])
  })

  it('asks for the code of a remembered account and keeps the remembered password', async () => {
    meta = { login_account: 'otp', login_rememberme: '1' }
    keyring = { otp: 'pw' }
    storeHost()
    const w = await mountView()
    expect(field(w, 'SECURITY CODE').exists()).toBe(true)
    await field(w, 'SECURITY CODE').setValue('123456')
    await w.find('.code-form').trigger('submit')
    await settle(10)
    expect(sessions(w)).toHaveLength(1)
    expect(keyring).toEqual({ otp: 'pw' })
  })

  it('writes a failure and leaves the form usable', async () => {
    meta = { login_account: 'ada', login_rememberme: '1' }
    const host = storeHost()
    host.reply('get_saved_password', reject('keychain error: the keyring is locked'))
    const w = await mountView()
    expect(host.logLines()).toEqual([['LOGIN ERROR', 'remembered login failed: keychain error: the keyring is locked']])
    expect(spinnerShown(w)).toBe(false)
    await typeLogin(w, 'ada', 'pw')
    expect(sessions(w)).toHaveLength(1)
  })
})
