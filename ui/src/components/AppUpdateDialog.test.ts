import { afterEach, describe, expect, it } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import AppUpdateDialog from './AppUpdateDialog.vue'
import { clearPage, installFakeHost, reject, settle, type Reply } from '../testing/fakeHost'

interface Deferred {
  promise: Promise<unknown>
  resolve: (value: unknown) => void
  reject: (reason: unknown) => void
}
function deferred(): Deferred {
  const d = {} as Deferred
  d.promise = new Promise((resolve, reject) => Object.assign(d, { resolve, reject }))
  return d
}

const available = {
  state: { state: 'available', version: '2.1.0', notes: 'Fixes:\n- faster <b>unpacking</b>\n- fewer crashes' },
  message: 'Version 2.1.0 is available.',
  offersRestart: false,
}
const progress = (downloaded: number, total: number | null, message: string) => ({
  state: { state: 'downloading', downloaded, total },
  message,
  offersRestart: false,
})
const ready = {
  state: { state: 'readyToRestart' },
  message: 'The update is installed. Restart the Velmora Manager to finish.',
  offersRestart: true,
}

let wrapper: VueWrapper | null = null

afterEach(() => {
  wrapper = clearPage(wrapper)
})

async function setup(replies: Record<string, Reply>) {
  const host = installFakeHost(replies)
  wrapper = mount(AppUpdateDialog, { props: { display: false }, attachTo: document.body })
  await settle()
  return { host, w: wrapper }
}

async function reopen(w: VueWrapper) {
  await w.setProps({ display: false })
  await w.setProps({ display: true })
  await settle()
}

const buttons = (w: VueWrapper) => w.findAll('button').map((b) => b.text())
const button = (w: VueWrapper, text: string) => w.findAll('button').find((b) => b.text() === text)!
const message = (w: VueWrapper) => w.get('.update-message').element.textContent

describe('AppUpdateDialog', () => {
  it('checks, offers the release with its notes, follows the download and offers the restart', async () => {
    const check = deferred()
    const download = deferred()
    const { host, w } = await setup({
      check_for_update: () => check.promise,
      download_update: () => download.promise,
      restart_app: () => new Promise(() => {}),
    })
    await w.setProps({ display: true })
    await settle()
    expect(document.activeElement).toBe(button(w, 'Close').element)
    expect(message(w)).toBe('Checking for updates…')
    expect(buttons(w)).toEqual(['Close'])

    check.resolve(available)
    await settle()
    expect(message(w)).toBe('Version 2.1.0 is available.')
    // The notes are text, line breaks kept.
    const notes = w.get('.update-notes')
    expect(notes.element.textContent).toBe(available.state.notes)
    expect(notes.find('b').exists()).toBe(false)
    expect(buttons(w)).toEqual(['Download and install', 'Close'])

    // A keyboard user: the focused button goes away while the update downloads.
    ;(button(w, 'Download and install').element as HTMLButtonElement).focus()
    await button(w, 'Download and install').trigger('click')
    await button(w, 'Download and install').trigger('click')
    // Busy, and still focused: aria-disabled, not disabled.
    expect(button(w, 'Download and install').attributes('aria-disabled')).toBe('true')
    expect(document.activeElement).toBe(button(w, 'Download and install').element)
    expect(host.callsOf('download_update')).toHaveLength(1)
    host.emit('update://progress', progress(512, 2048, 'Downloading the update… 25%'))
    await settle()
    expect(message(w)).toBe('Downloading the update… 25%')
    expect(w.find('.update-notes').exists()).toBe(false)
    // The button went with the offer: "Close" has the focus meanwhile.
    expect(document.activeElement).toBe(button(w, 'Close').element)
    host.emit('update://progress', progress(2048, 2048, 'Downloading the update… 100%'))
    await settle()
    expect(message(w)).toBe('Downloading the update… 100%')

    download.resolve(ready)
    await settle()
    expect(message(w)).toBe(ready.message)
    expect(buttons(w)).toEqual(['Restart', 'Close'])
    expect(document.activeElement).toBe(button(w, 'Restart').element)
    await button(w, 'Restart').trigger('click')
    await button(w, 'Restart').trigger('click')
    expect(host.callsOf('restart_app')).toHaveLength(1)
    expect(host.logLines()).toEqual([])
  })

  it('logs a failed restart without an unhandled rejection and offers it again', async () => {
    const { host, w } = await setup({ check_for_update: available, download_update: ready, restart_app: reject('no application handle') })
    await w.setProps({ display: true })
    await settle()
    await button(w, 'Download and install').trigger('click')
    await settle()
    await button(w, 'Restart').trigger('click')
    await settle()
    expect(host.logLines()).toEqual([['UPDATE ERROR', 'cannot restart: no application handle']])
    expect(button(w, 'Restart').attributes('aria-disabled')).toBeUndefined()
  })

  it('shows where a download stands when reopened instead of checking again', async () => {
    const download = deferred()
    const { host, w } = await setup({ check_for_update: available, download_update: () => download.promise })
    await w.setProps({ display: true })
    await settle()
    await button(w, 'Download and install').trigger('click')
    await reopen(w)
    host.emit('update://progress', progress(100, null, 'Downloading the update…'))
    await reopen(w)
    expect(message(w)).toBe('Downloading the update…')
    download.resolve(ready)
    await reopen(w)
    expect(message(w)).toBe(ready.message)
    expect(host.callsOf('check_for_update')).toHaveLength(1)
  })

  // [failing command, its error, log line]
  it.each([
    ['check_for_update', 'cannot check for an update: connection refused', 'cannot check for an update'],
    ['download_update', 'cannot download the update: signature mismatch', 'cannot download the update'],
  ])('a failed %s empties the status and shows the error', async (command, error, words) => {
    const { host, w } = await setup({ check_for_update: available, download_update: available, [command]: reject(error) })
    await w.setProps({ display: true })
    await settle()
    if (command === 'download_update') {
      await button(w, 'Download and install').trigger('click')
      await settle()
    }
    expect(message(w)).toBe('')
    expect(w.get('.update-error').text()).toBe(error)
    expect(buttons(w)).toEqual(['Close'])
    expect(host.logLines()).toEqual([['UPDATE ERROR', `${words}: ${error}`]])
    // The next opening checks again and empties the error line.
    host.reply('check_for_update', { state: { state: 'upToDate' }, message: 'latest', offersRestart: false })
    await reopen(w)
    expect(message(w)).toBe('latest')
    expect(w.find('.update-error').exists()).toBe(false)
  })

  it('closes on Close and on Escape inside it, claiming the key', async () => {
    const { w } = await setup({ check_for_update: available })
    await w.setProps({ display: true })
    await settle()
    await button(w, 'Close').trigger('click')
    const event = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })
    let reachedWindow = false
    const spy = () => (reachedWindow = true)
    window.addEventListener('keydown', spy)
    button(w, 'Close').element.dispatchEvent(event)
    window.removeEventListener('keydown', spy)
    expect(event.defaultPrevented).toBe(true)
    expect(reachedWindow).toBe(false)
    expect(w.emitted('close')).toHaveLength(2)
  })
})
