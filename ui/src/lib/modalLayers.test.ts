// Every modal layer keeps Tab and Shift+Tab inside itself while it is the
// top layer, and what lies beneath is inert; closing it gives the page back.
import { mount, type VueWrapper } from '@vue/test-utils'
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { nextTick, type Component } from 'vue'
import AppUpdateDialog from '../components/AppUpdateDialog.vue'
import EulaDialog from '../components/EulaDialog.vue'
import FileSelectDialog from '../components/FileSelectDialog.vue'
import LibraryUpdateDialog from '../components/LibraryUpdateDialog.vue'
import LocateDialog from '../components/LocateDialog.vue'
import PreferencesPane from '../components/PreferencesPane.vue'
import RemoveConfirmDialog from '../components/RemoveConfirmDialog.vue'
import UnauthorizedAccessDialog from '../components/UnauthorizedAccessDialog.vue'
import UpdateAllDialog from '../components/UpdateAllDialog.vue'
import { unauthorizedFlag } from '../host/store'
import { clearPage, installFakeHost, settle } from '../testing/fakeHost'
import { boxesOnlyWhereShown } from '../testing/layout'
import { agreementAccepted } from './agreement'

let restoreLayout: () => void
beforeAll(() => {
  restoreLayout = boxesOnlyWhereShown()
})
afterAll(() => restoreLayout())

let wrapper: VueWrapper | null = null
afterEach(() => {
  wrapper = clearPage(wrapper)
  unauthorizedFlag.value = false
  agreementAccepted.value = false
})

installFakeHost()

const files = [
  { file_id: 'f1', file_title: 'Strings.part1.rar', filesize: 1, download_url: null, md5_checksum: null, sha256_checksum: null, first_file: 1, product_id: 5, type: 'rar' },
  { file_id: 'f2', file_title: 'Strings.part2.rar', filesize: 1, download_url: null, md5_checksum: null, sha256_checksum: null, first_file: 0, product_id: 5, type: 'rar' },
]
const updateItems = [
  { product: 5, name: 'Strings', installLocation: '/L/Strings', folder: '/L', folderChanged: false, location: '/L/Strings' },
]

// The agreement shows once its text is hashed (which takes its time).
async function agreementShown() {
  await vi.waitUntil(() => document.activeElement?.id === 'eula-heading', { timeout: 30000 })
}

// A dialog that shows while its `shown` (or `display`) property is true.
function dialogCase(component: Component, props: Record<string, unknown>, key = 'shown') {
  return async () => {
    wrapper = mount(component, { props: { ...props, [key]: false }, attachTo: document.body })
    await wrapper.setProps({ [key]: true })
    await settle()
    return { close: () => wrapper!.setProps({ [key]: false }) }
  }
}

const layers: [string, () => Promise<{ close: () => Promise<unknown> }>][] = [
  [
    'the agreement',
    async () => {
      installFakeHost({ read_eula: 'terms', db_get_meta: null, db_set_meta: null })
      wrapper = mount(EulaDialog, { attachTo: document.body })
      await agreementShown()
      return { close: () => wrapper!.findAll('button').find((b) => b.text() === 'I Agree')!.trigger('click') }
    },
  ],
  [
    'the preferences pane',
    async () => {
      installFakeHost({
        get_preferences: { downloadServer: 'a', downloadLocation: '/L', shouldDeleteRar: false, downloadManualOnly: false, sortingOrder: 'purchase' },
        download_servers: [{ id: 'a', label: 'A' }],
        downloads_in_progress: false,
      })
      return dialogCase(PreferencesPane, {}, 'display')()
    },
  ],
  ['the file selection', dialogCase(FileSelectDialog, { files })],
  ['the update dialog', dialogCase(LibraryUpdateDialog, { name: 'Strings', installLocation: '/L/Strings', folder: '/L' })],
  ['the Update All dialog', dialogCase(UpdateAllDialog, { items: updateItems })],
  ['the locate dialog', dialogCase(LocateDialog, { name: 'Strings', folder: '/L', canUpdate: true, error: '' })],
  ['the remove confirmation', dialogCase(RemoveConfirmDialog, { name: 'Strings' })],
  [
    'the application update dialog',
    async () => {
      installFakeHost({ check_for_update: { state: { state: 'available', version: '2', notes: '' }, message: 'new', offersRestart: false } })
      return dialogCase(AppUpdateDialog, {}, 'display')()
    },
  ],
  [
    'the unauthorized dialog',
    async () => {
      wrapper = mount(UnauthorizedAccessDialog, { attachTo: document.body })
      unauthorizedFlag.value = true
      await settle()
      return {
        close: async () => {
          unauthorizedFlag.value = false
          await nextTick()
        },
      }
    },
  ],
]

// What Tab reaches inside `root`, in order.
function tabbableIn(root: Element): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>('button, input, select, textarea, a[href], [tabindex]')).filter(
    (e) => !(e as HTMLButtonElement).disabled && e.tabIndex >= 0 && e.getClientRects().length > 0,
  )
}

function pressTab(shiftKey = false): void {
  const target = document.activeElement ?? document.body
  target.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', shiftKey, bubbles: true, cancelable: true }))
}

describe('modal layers', () => {
  it.each(layers)('%s keeps Tab inside and the page beneath inert', async (_name, open) => {
    const beneath = document.body.appendChild(document.createElement('button'))
    beneath.textContent = 'Logout'
    beneath.focus()
    const { close } = await open()
    const layer = document.querySelector<HTMLElement>('[aria-modal="true"]')!
    expect(beneath.closest('[inert]')).not.toBeNull()
    expect(layer.closest('[inert]')).toBeNull()

    const controls = tabbableIn(layer)
    if (controls.length === 0) {
      // Nothing to move to: the focus stays on the dialog itself.
      pressTab()
      expect(layer.contains(document.activeElement)).toBe(true)
    } else {
      controls[controls.length - 1].focus()
      pressTab()
      expect(document.activeElement).toBe(controls[0])
      pressTab(true)
      expect(document.activeElement).toBe(controls[controls.length - 1])
    }

    await close()
    await settle()
    expect(document.querySelector('[inert]')).toBeNull()
    // The focus is back where it was.
    expect(document.activeElement).toBe(beneath)
  })

  it('the update dialog over the preferences pane: one layer at a time, the pane back when it closes', async () => {
    installFakeHost({
      get_preferences: { downloadServer: 'a', downloadLocation: '/L', shouldDeleteRar: false, downloadManualOnly: false, sortingOrder: 'purchase' },
      download_servers: [{ id: 'a', label: 'A' }],
      downloads_in_progress: false,
      check_for_update: { state: { state: 'upToDate' }, message: 'latest', offersRestart: false },
    })
    const beneath = document.body.appendChild(document.createElement('button'))
    wrapper = mount(PreferencesPane, { props: { display: true }, attachTo: document.body })
    await settle()
    const check = wrapper.findAll('button').find((b) => b.text() === 'Check for updates')!
    ;(check.element as HTMLElement).focus()
    await check.trigger('click')
    await settle()

    const [pane, update] = Array.from(document.querySelectorAll<HTMLElement>('[role="dialog"]'))
    const close = tabbableIn(update)
    expect(close.map((b) => b.textContent)).toEqual(['Close'])
    expect(document.activeElement).toBe(close[0])
    expect(wrapper.get('select').element.closest('[inert]')).not.toBeNull()
    expect(beneath.closest('[inert]')).not.toBeNull()
    pressTab()
    expect(document.activeElement).toBe(close[0])

    // Escape closes the update dialog only: the pane is live again, with
    // the focus back on its button, and Tab wraps within the pane.
    close[0].dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
    await settle()
    expect(document.activeElement).toBe(check.element)
    expect(wrapper.get('select').element.closest('[inert]')).toBeNull()
    expect(beneath.closest('[inert]')).not.toBeNull()
    const controls = tabbableIn(pane)
    controls[controls.length - 1].focus()
    pressTab()
    expect(document.activeElement).toBe(controls[0])
  })

  it('a layer drawn lower waits beneath the one above until that one closes', async () => {
    installFakeHost({ read_eula: 'terms', db_get_meta: null, db_set_meta: null })
    const eula = mount(EulaDialog, { attachTo: document.body })
    await agreementShown()
    // The unauthorized dialog opens later but is drawn beneath the agreement.
    wrapper = mount(UnauthorizedAccessDialog, { attachTo: document.body })
    unauthorizedFlag.value = true
    await settle()
    const agree = eula.findAll('button').find((b) => b.text() === 'I Agree')!
    expect(agree.element.closest('[inert]')).toBeNull()
    expect(document.querySelector('.unauthorized-box')!.closest('[inert]')).not.toBeNull()

    await agree.trigger('click')
    await settle()
    expect(document.querySelector('.unauthorized-box')!.closest('[inert]')).toBeNull()
    eula.unmount()
  })

  it('the window buttons stay usable above every layer', async () => {
    const buttons = document.body.appendChild(document.createElement('div'))
    buttons.setAttribute('data-above-layers', '')
    wrapper = mount(UnauthorizedAccessDialog, { attachTo: document.body })
    unauthorizedFlag.value = true
    await settle()
    expect(buttons.closest('[inert]')).toBeNull()
  })

  it('an unmounted layer gives the page back', async () => {
    const beneath = document.body.appendChild(document.createElement('button'))
    await dialogCase(RemoveConfirmDialog, { name: 'Strings' })()
    expect(beneath.closest('[inert]')).not.toBeNull()
    wrapper!.unmount()
    wrapper = null
    expect(beneath.closest('[inert]')).toBeNull()
  })
})
