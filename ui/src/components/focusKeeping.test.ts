// Where the keyboard focus goes when the control that has it goes busy or
// away, or a layer or banner comes and goes: never to the page body.
import { mount, type VueWrapper } from '@vue/test-utils'
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, ref } from 'vue'
import { boxesOnlyWhereShown } from '../testing/layout'
import { clearPage, installFakeHost, reject, settle, type FakeHost, type Reply } from '../testing/fakeHost'
import CollectionView from './CollectionView.vue'
import ConnectivityOverlay from './ConnectivityOverlay.vue'
import DownloadsView from './DownloadsView.vue'
import EulaDialog from './EulaDialog.vue'
import RemoveConfirmDialog from './RemoveConfirmDialog.vue'

let restoreLayout: () => void
beforeAll(() => {
  restoreLayout = boxesOnlyWhereShown()
})
afterAll(() => restoreLayout())

const mounted: VueWrapper[] = []
afterEach(() => {
  while (mounted.length > 1) mounted.pop()!.unmount()
  clearPage(mounted.pop() ?? null)
  vi.useRealTimers()
})

function attach<T extends VueWrapper>(wrapper: T): T {
  mounted.push(wrapper)
  return wrapper
}

const auth = { secret: 's3cret', userId: 7 }

function deferred<T = unknown>() {
  let resolve!: (value: T) => void
  let fail!: (reason: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    fail = rej
  })
  return { promise, resolve, reject: fail }
}

// Records every moment, until stopped, that the focus is on the page body.
function watchFocus(): () => number {
  let lost = 0
  const timer = setInterval(() => {
    if (document.activeElement === null || document.activeElement === document.body) lost++
  }, 0)
  return () => {
    clearInterval(timer)
    return lost
  }
}

const focused = () => document.activeElement
const byLabel = (label: string) => document.querySelector<HTMLElement>(`[aria-label="${label}"]`)!
const buttonByText = (text: string) =>
  Array.from(document.querySelectorAll<HTMLElement>('button, a')).find((b) => b.textContent?.trim() === text)!

async function press(element: HTMLElement): Promise<void> {
  element.focus()
  element.click()
  await settle(10)
}

function pressEscape(): void {
  ;(focused() ?? document.body).dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
}

// ---- the collection -------------------------------------------------------

function collectionHost(replies: Record<string, Reply> = {}): FakeHost {
  const library = (prodNum: number, name: string, installed: boolean) => ({
    prod_num: prodNum,
    prod_name: name,
    download_code: `DLC-${prodNum}`,
    download_state: installed ? 'INSTALLED' : null,
    is_installed: installed ? 'INSTALLED' : null,
    install_location: installed ? `/Libraries/${name}` : null,
    version_installed: installed ? '1.0' : null,
    version_latest: '1.1',
    display_version_latest: '1.1',
    serial_no: `S-${prodNum}`,
    nicnt_name: '',
  })
  return installFakeHost({
    db_get_libraries: [library(101, 'Velvet Strings', false), library(102, 'Amber Keys', true)],
    db_get_meta: { meta_key: 'sorting_order', meta_value: 'purchase' },
    db_set_meta: null,
    userdata_dir: '/data',
    path_exists: ({ path }: Record<string, unknown>) => String(path) === '/Libraries/Amber Keys',
    fetch_cover_art: null,
    get_preferences: { downloadServer: 'eu', downloadLocation: '', shouldDeleteRar: false, downloadManualOnly: false, sortingOrder: 'purchase' },
    api_get_download_files: { file_locations: [{ file_id: 'f1', file_title: 'Velvet.rar', product_id: 101 }] },
    ...replies,
  })
}

async function mountCollection(): Promise<void> {
  attach(mount(CollectionView, { props: { active: true, userId: 7, auth, librariesSaved: 0 }, attachTo: document.body }))
  await settle(10)
}

// Opens a collection dialog with `opener`, then picks a folder with
// `button` while the picker takes its time.
function folderPickerCase(opener: () => HTMLElement, button: string) {
  return async () => {
    const picker = deferred<string | null>()
    collectionHost({ show_directory_dialog: () => picker.promise })
    await mountCollection()
    await press(opener())
    const choose = byLabel(button)
    const lost = watchFocus()
    await press(choose)
    expect(focused()).toBe(choose)
    expect(choose.getAttribute('aria-disabled')).toBe('true')
    picker.resolve(null)
    await settle(10)
    expect(focused()).toBe(choose)
    expect(choose.getAttribute('aria-disabled')).toBeNull()
    expect(lost()).toBe(0)
  }
}

// ---- connectivity ---------------------------------------------------------------

// Lets the connectivity checks of `times` more 5-second ticks run (one runs
// at mount; three failed ones in a row raise the warning).
async function checks(times: number): Promise<void> {
  for (let i = 0; i < times; i++) {
    vi.advanceTimersByTime(5000)
    await settle()
  }
}

// ---- the table ---------------------------------------------------------------

const cases: [string, () => Promise<void>][] = [
  ['the locate dialog keeps the focus on its folder button while picking', folderPickerCase(() => byLabel('Select Library location for Velvet Strings'), 'Choose library folder')],
  ['the update dialog keeps the focus on its folder button while picking', folderPickerCase(() => buttonByText('Update to version 1.1'), 'Choose update folder')],
  ['a line of Update All keeps the focus on its folder button while picking', folderPickerCase(() => buttonByText('Update All'), 'Choose update folder of Amber Keys')],
  [
    'the file-list spinner holds the focus; Escape gives it back to ADD, which works again',
    async () => {
      const list = deferred()
      const host = collectionHost({ api_get_download_files: () => list.promise })
      await mountCollection()
      const add = byLabel('Add Velvet Strings to downloads')
      await press(add)
      const spinner = document.querySelector('.spinner-layer')!
      expect(spinner.contains(focused())).toBe(true)
      expect(document.querySelector('.toolbar')!.closest('[inert]')).not.toBeNull()
      pressEscape()
      await settle(10)
      expect(document.querySelector('.spinner-layer')).toBeNull()
      expect(focused()).toBe(add)
      // The answer that comes after all changes nothing; ADD asks again.
      list.resolve({ file_locations: [{ file_id: 'f1', product_id: 101 }] })
      await settle(10)
      expect(document.querySelector('[role="dialog"]')).toBeNull()
      host.reply('api_get_download_files', { file_locations: [{ file_id: 'f1', product_id: 101 }] })
      await press(add)
      expect(document.body.textContent).toContain('Download Options')
    },
  ],
  [
    'a failed file list is told in an alert, with the focus back on ADD, which works again',
    async () => {
      const host = collectionHost({ api_get_download_files: reject('shipvault api error: HTTP status client error (401 Unauthorized)') })
      await mountCollection()
      const add = byLabel('Add Velvet Strings to downloads')
      const lost = watchFocus()
      await press(add)
      expect(document.querySelector('[role="alert"]')!.textContent).toContain(
        "Couldn't get the file list of Velvet Strings. Please try again or contact Velmora Support.",
      )
      expect(focused()).toBe(add)
      expect(lost()).toBe(0)
      host.reply('api_get_download_files', { file_locations: [{ file_id: 'f1', product_id: 101 }] })
      await press(add)
      expect(document.body.textContent).toContain('Download Options')
      expect(document.querySelector('[role="alert"]')!.textContent).toBe('')
    },
  ],
  [
    'the log strip hands the focus to its cross once sent, and gives it back when it closes',
    async () => {
      const host = installFakeHost({ db_get_libraries: [], resume_pending_downloads: null, send_log_file: null })
      const before = document.body.appendChild(document.createElement('button'))
      before.focus()
      attach(mount(DownloadsView, { props: { active: true, userId: 7, paused: false, auth, librariesSaved: 0 }, attachTo: document.body }))
      await settle()
      host.emit('download://library-status', { prodNum: 7, status: 'FAILED', displayMessage: 'failed', counters: {} })
      await vi.waitUntil(() => document.activeElement === byLabel('Send log file'), { timeout: 2000 })
      const lost = watchFocus()
      await press(byLabel('Send log file'))
      expect(document.body.textContent).toContain('Thank you for sharing the Log file.')
      expect(focused()).toBe(byLabel('Close log file message'))
      await press(byLabel('Close log file message'))
      expect(focused()).toBe(before)
      expect(lost()).toBe(0)
    },
  ],
  [
    'the offline banner takes the focus and gives it back when it goes',
    async () => {
      vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
      const answers = [false, false, false, true]
      installFakeHost({ downloads_in_progress: false, downloads_paused: false, api_is_online: () => answers.shift() ?? true })
      const before = document.body.appendChild(document.createElement('button'))
      before.focus()
      attach(mount(ConnectivityOverlay, { props: { blocked: false }, attachTo: document.body }))
      await settle()
      await checks(2)
      expect(focused()).toBe(document.querySelector('.connection-banner'))
      await checks(1)
      expect(document.querySelector('.connection-banner')).toBeNull()
      expect(focused()).toBe(before)
    },
  ],
  [
    'a banner beneath a modal dialog neither takes the focus nor can be reached',
    async () => {
      vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
      const answers = [false, false, false, true]
      installFakeHost({ downloads_in_progress: false, downloads_paused: false, api_is_online: () => answers.shift() ?? true })
      attach(mount(RemoveConfirmDialog, { props: { shown: true, name: 'Strings' }, attachTo: document.body }))
      await settle()
      const cancel = buttonByText('Cancel')
      expect(focused()).toBe(cancel)
      attach(mount(ConnectivityOverlay, { props: { blocked: false }, attachTo: document.body }))
      await settle()
      await checks(2)
      const banner = document.querySelector('.connection-banner')!
      expect(banner.closest('[inert]')).not.toBeNull()
      expect(focused()).toBe(cancel)
      await checks(1)
      expect(document.querySelector('.connection-banner')).toBeNull()
      expect(focused()).toBe(cancel)
    },
  ],
  [
    '"Connection Lost" opened beneath the agreement takes the focus after "I Agree" and gives it back to the login form',
    async () => {
      vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
      const online = ref(false)
      installFakeHost({
        read_eula: 'terms',
        db_get_meta: null,
        db_set_meta: null,
        downloads_in_progress: false,
        downloads_paused: false,
        api_is_online: () => online.value,
      })
      // The login form's field, not the first control of the page.
      const page = defineComponent(() => () => [
        h('button', 'Before'),
        h('input', { placeholder: 'USERNAME' }),
        h(ConnectivityOverlay, { blocked: true }),
        h(EulaDialog),
      ])
      attach(mount(page, { attachTo: document.body }))
      const username = document.querySelector<HTMLElement>('input[placeholder="USERNAME"]')!
      username.focus()
      await vi.waitUntil(() => focused()?.id === 'eula-heading', { timeout: 5000 })
      await checks(2)
      const layer = document.querySelector('.connection-lost')!
      expect(layer.closest('[inert]')).not.toBeNull()
      expect(focused()?.id).toBe('eula-heading')
      await press(buttonByText('I Agree'))
      expect(layer.contains(focused())).toBe(true)
      online.value = true
      await checks(1)
      expect(document.querySelector('.connection-lost')).toBeNull()
      expect(focused()).toBe(username)
    },
  ],
]

describe('the keyboard focus', () => {
  it.each(cases)('%s', async (_name, run) => run())
})
