import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import App from './App.vue'
import ConnectivityOverlay from './components/ConnectivityOverlay.vue'
import LoginView from './components/LoginView.vue'
import MainShell from './components/MainShell.vue'
import { agreementAccepted, markAgreementAccepted } from './lib/agreement'
import { clearPage, installFakeHost, reject, settle, storedLoginReplies, type FakeHost } from './testing/fakeHost'
import type { Session } from './host/types'

const session: Session = {
  userinfo: { user_id: 42, firstname: 'Ada', secret: 's', authy_id: '', phone: '', points: 10 },
  auth: { secret: 's', userId: 42 },
}

let wrapper: VueWrapper | null = null
afterEach(() => {
  wrapper = clearPage(wrapper)
})

async function mountApp(host: FakeHost = installFakeHost()) {
  wrapper = mount(App, {
    attachTo: document.body,
    global: {
      stubs: { LoginView: true, MainShell: true, ConnectivityOverlay: true, EulaDialog: true, WinControls: true },
    },
  })
  await settle()
  return { w: wrapper, host }
}

const status = (prodNum: unknown, state: string, downloaded: number, size: number) => ({
  prodNum,
  status: state,
  displayMessage: '',
  counters: { downloaded, size, extractedSize: 0, uncompressedSize: 0 },
})

const pushed = (host: FakeHost) => host.callsOf('set_progress').map((a) => a.progress)

async function signIn(w: VueWrapper) {
  w.findComponent(LoginView).vm.$emit('login-succeeded', session)
  await settle()
}

describe('App', () => {
  it('stacks its layers in order and switches between login and main screen', async () => {
    const { w } = await mountApp()
    const layers = () => Array.from(document.body.querySelector('[data-v-app]')!.children).map((e) => e.className || e.tagName.toLowerCase())
    expect(layers()).toEqual(['drag-strip', 'win-controls-stub', 'login-view-stub', 'connectivity-overlay-stub', 'eula-dialog-stub'])
    expect(w.findComponent(ConnectivityOverlay).props('blocked')).toBe(true)

    await signIn(w)
    expect(layers()).toEqual(['drag-strip', 'win-controls-stub', 'login-view-stub', 'main-shell-stub', 'connectivity-overlay-stub', 'eula-dialog-stub'])
    expect((w.findComponent(LoginView).element as HTMLElement).style.display).toBe('none')
    expect(w.findComponent(MainShell).props()).toMatchObject({ session, librariesSaved: 0 })
    expect(w.findComponent(ConnectivityOverlay).props('blocked')).toBe(false)

    w.findComponent(LoginView).vm.$emit('libraries-saved')
    await settle()
    expect(w.findComponent(MainShell).props('librariesSaved')).toBe(1)

    w.findComponent(MainShell).vm.$emit('signed-out')
    await settle()
    expect(w.findComponent(MainShell).exists()).toBe(false)
    expect(w.findComponent(LoginView).props('resetSignal')).toBe(1)
    expect((w.findComponent(LoginView).element as HTMLElement).style.display).toBe('')
    expect(w.findComponent(ConnectivityOverlay).props('blocked')).toBe(true)
  })

  it('pushes the dock progress only when the shown per cent changes', async () => {
    const { host } = await mountApp()
    const events = [
      status(1, '', 0, 0), // queued: no bar, nothing to send
      status(1, 'DOWNLOADING', 10, 1000), // 1 %
      status(1, 'DOWNLOADING', 11, 1000), // still 1 %
      status(1, 'DOWNLOADING', 16, 1000), // 2 %
      status(2 ** 53 + 2, 'DOWNLOADING', 0, 1000), // not a safe id: ignored
      status(1, 'VERIFYING', 1000, 1000), // done downloading: no bar
      status(1, 'INSTALLED', 1000, 1000),
    ]
    for (const event of events) host.emit('download://library-status', event)
    await settle()
    expect(pushed(host)).toEqual([0.01, 0.016, null])
  })

  it('sends a burst of 10,000 status events as one call per per cent', async () => {
    const { host } = await mountApp()
    for (let i = 0; i < 10000; i++) host.emit('download://library-status', status(1 + (i % 3), 'DOWNLOADING', i, 10000))
    await settle()
    const values = pushed(host) as number[]
    const percents = values.map((v) => Math.round(v * 100))
    expect(new Set(percents).size).toBe(values.length)
    expect(values.length).toBeLessThanOrEqual(101)
  })

  it('clears the bar on PAUSE and brings it back on RESUME; a removed library stops counting', async () => {
    const { w, host } = await mountApp()
    await signIn(w)
    host.emit('download://library-status', status(1, 'DOWNLOADING', 50, 100))
    host.emit('download://library-status', status(2, 'DOWNLOADING', 100, 300))
    await settle()
    expect(pushed(host)).toEqual([0.5, 0.375])

    const shell = w.findComponent(MainShell)
    shell.vm.$emit('pause-changed', true)
    await settle()
    shell.vm.$emit('pause-changed', false)
    await settle()
    shell.vm.$emit('library-removed', 2)
    await settle()
    expect(pushed(host)).toEqual([0.5, 0.375, null, 0.375, 0.5])
    expect(shell.props('librariesSaved')).toBe(1)
  })

  it('keeps the aggregate across sign-out and sign-in', async () => {
    const { w, host } = await mountApp()
    await signIn(w)
    host.emit('download://library-status', status(1, 'DOWNLOADING', 25, 100))
    await settle()
    w.findComponent(MainShell).vm.$emit('signed-out')
    await settle()
    await signIn(w)
    host.emit('download://library-status', status(2, 'DOWNLOADING', 25, 100))
    await settle()
    expect(pushed(host)).toEqual([0.25])
  })

  it('logs a failed push and sends the next value even if it looks the same', async () => {
    const host = installFakeHost({ set_progress: reject('no progress bar') })
    await mountApp(host)
    host.emit('download://library-status', status(1, 'DOWNLOADING', 50, 100))
    await settle()
    host.reply('set_progress', null)
    host.emit('download://library-status', status(1, 'DOWNLOADING', 50, 100))
    await settle()
    expect(pushed(host)).toEqual([0.5, 0.5])
    expect(host.logLines()).toEqual([[null, 'cannot update the dock progress badge: no progress bar']])
  })

  it('logs a status subscription that fails', async () => {
    const host = installFakeHost()
    host.failListen = true
    await mountApp(host)
    expect(host.logLines()).toEqual([[null, 'cannot follow the download status for the badge: cannot listen']])
  })

  it('moves the window on a primary press in the top strip, not on controls', async () => {
    const { host } = await mountApp()
    const press = (target: Element, init: MouseEventInit) =>
      target.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true, ...init }))
    const strip = document.querySelector('.drag-strip')!
    press(strip, { button: 0, clientY: 10 })
    expect(host.window.drags).toBe(1)
    press(strip, { button: 2, clientY: 10 })
    press(document.body, { button: 0, clientY: 120 })
    const control = document.createElement('button')
    document.body.appendChild(control)
    press(control, { button: 0, clientY: 10 })
    const link = document.createElement('a')
    link.appendChild(document.createElement('span'))
    document.body.appendChild(link)
    press(link.firstChild as Element, { button: 0, clientY: 10 })
    expect(host.window.drags).toBe(1)
  })
})

// The focus never falls to the page body: when the pressed control goes
// away, the one that replaces it (or the next screen's first control) takes
// the focus. The real login screen, main screen and collection.
describe('the focus after an action', () => {
  afterEach(() => {
    agreementAccepted.value = false
  })
  const files = [{ file_id: 'f1', file_title: 'Strings.rar', filesize: 10, first_file: 1, product_id: 5, type: 'rar' }]

  async function signedIn(queue: { inProgress: boolean; paused: boolean }) {
    const meta: Record<string, unknown> = {}
    const host = installFakeHost({
      ...storedLoginReplies(meta, {}),
      api_login: { result: { loggedin: true, userinfo: { user_id: 42, firstname: 'Ada', secret: 's' } } },
      api_get_libs: { libs: [] },
      downloads_in_progress: () => queue.inProgress,
      downloads_paused: () => queue.paused,
      pause_downloads: () => void (queue.paused = true),
      resume_downloads: () => void (queue.paused = false),
      resume_pending_downloads: [],
      db_get_libraries: [{ prod_num: 5, prod_name: 'Strings', download_code: 'DLC-5', serial_no: 'S-5' }],
      userdata_dir: '/data',
      path_exists: true,
      get_preferences: { downloadServer: '', downloadManualOnly: false },
      api_get_download_files: { file_locations: files },
      refresh_library_files: null,
      download_library: () => new Promise(() => {}),
    })
    markAgreementAccepted()
    wrapper = mount(App, {
      attachTo: document.body,
      global: { stubs: { DownloadsView: true, PreferencesPane: true, ConnectivityOverlay: true, EulaDialog: true, WinControls: true } },
    })
    await settle()
    const w = wrapper
    await w.get('input[aria-label="USERNAME"]').setValue('ada')
    await w.get('input[aria-label="PASSWORD"]').setValue('pw')
    return { w, host }
  }

  // Focuses the control (as a keyboard user does) and presses it.
  async function press(w: VueWrapper, selector: string, text?: string) {
    const control = w.findAll<HTMLElement>(selector).find((c) => c.isVisible() && (text === undefined || c.text() === text))!
    control.element.focus()
    await control.trigger('click')
    await settle(10)
  }
  const addStrings = (w: VueWrapper) => press(w, '[aria-label="Add Strings to downloads"]')

  it.each<[string, { inProgress: boolean; paused: boolean }, (w: VueWrapper) => Promise<unknown>, string]>([
    ["LOGIN: the main screen's first control", { inProgress: false, paused: false }, async () => undefined, 'MY COLLECTION'],
    ['PAUSE: RESUME', { inProgress: true, paused: false }, (w) => press(w, '[aria-label="Pause"]'), 'Resume'],
    ['RESUME: PAUSE', { inProgress: true, paused: true }, (w) => press(w, '[aria-label="Resume"]'), 'Pause'],
    [
      'RESUME with nothing left to download: the selected tab',
      { inProgress: false, paused: true },
      (w) => press(w, '[aria-label="Resume"]'),
      'MY COLLECTION',
    ],
    [
      '"Download Complete Library": the Downloads tab',
      { inProgress: false, paused: false },
      async (w) => {
        await addStrings(w)
        await press(w, 'button', 'Download Complete Library')
      },
      'Downloads',
    ],
    [
      '"Download" of chosen files: the Downloads tab',
      { inProgress: false, paused: false },
      async (w) => {
        await addStrings(w)
        await press(w, 'button', 'Select Files to Download')
        await press(w, 'button', 'Download')
      },
      'Downloads',
    ],
  ])('%s', async (_name, queue, act, focused) => {
    const { w } = await signedIn(queue)
    await press(w, 'button', 'LOGIN')
    await act(w)
    // RESUME keeps its button until the host answers that it queued nothing again.
    await vi.waitUntil(() => document.activeElement?.getAttribute('aria-label') === focused, { timeout: 30000 }).catch(() => {})
    expect(document.activeElement?.getAttribute('aria-label')).toBe(focused)
  })
})
