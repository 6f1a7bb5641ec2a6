import { afterEach, describe, expect, it } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import PreferencesPane from './PreferencesPane.vue'
import { clearPage, installFakeHost, reject, settle, type Reply } from '../testing/fakeHost'

const stored = {
  downloadServer: 'reg-eu-ireland',
  downloadLocation: '/home/ann/Velmora Sample Libraries',
  shouldDeleteRar: false,
  downloadManualOnly: false,
  sortingOrder: 'letter',
}
const servers = [
  { id: 'reg-us-east', label: 'US Standard' },
  { id: 'reg-eu-ireland', label: 'EU (Ireland)' },
  { id: 'reg-apac-tokyo', label: 'Asia Pacific (Tokyo)' },
]
const REFUSAL =
  " Preferences can't be changed while a Download/Extraction is in progress. OK will close this window without saving. "

let wrapper: VueWrapper | null = null

afterEach(() => {
  wrapper = clearPage(wrapper)
})

async function setup(replies: Record<string, Reply> = {}) {
  const host = installFakeHost({
    get_preferences: stored,
    download_servers: servers,
    downloads_in_progress: false,
    set_preferences: null,
    check_for_update: { state: { state: 'upToDate' }, message: 'latest', offersRestart: false },
    ...replies,
  })
  const gear = document.createElement('button')
  document.body.appendChild(gear)
  gear.focus()
  wrapper = mount(PreferencesPane, { props: { display: false }, attachTo: document.body })
  await settle()
  return { host, wrapper, gear }
}

async function open(w: VueWrapper) {
  await w.setProps({ display: true })
  await settle()
}

const button = (w: VueWrapper, text: string) => w.findAll('button').find((b) => b.text() === text)!
const refusalShown = (w: VueWrapper) => w.find('.refusal').exists() && w.find('.refusal').element.textContent === REFUSAL

describe('PreferencesPane', () => {
  it('reads the fields on opening and stores the edits with the sort order as read', async () => {
    const { host, wrapper: w, gear } = await setup({ show_directory_dialog: '/data/Samples' })
    await open(w)
    const select = w.get('select')
    expect(document.activeElement).toBe(select.element)
    expect(select.findAll('option').map((o) => [o.attributes('value'), o.text()])).toEqual(
      servers.map((s) => [s.id, s.label]),
    )
    expect((select.element as HTMLSelectElement).value).toBe('reg-eu-ireland')
    const location = w.get('#preferences-location')
    expect((location.element as HTMLInputElement).value).toBe(stored.downloadLocation)
    // Read-only, not disabled: the folder can be selected and copied.
    expect(location.attributes('readonly')).toBeDefined()
    expect(location.attributes('disabled')).toBeUndefined()

    await select.setValue('reg-apac-tokyo')
    const [deleteRar, manualOnly] = w.findAll('input[type="checkbox"]')
    await deleteRar.setValue(true)
    await w.get('button[aria-label="Select Folder"]').trigger('click')
    await settle()
    expect(host.callsOf('show_directory_dialog')).toEqual([{ defaultPath: null }])
    expect((location.element as HTMLInputElement).value).toBe('/data/Samples')
    expect((manualOnly.element as HTMLInputElement).checked).toBe(false)

    await button(w, 'OK').trigger('click')
    await settle()
    expect(host.callsOf('set_preferences')).toEqual([
      {
        preferences: {
          downloadServer: 'reg-apac-tokyo',
          downloadLocation: '/data/Samples',
          shouldDeleteRar: true,
          downloadManualOnly: false,
          sortingOrder: 'letter',
        },
      },
    ])
    expect(w.emitted('close')).toHaveLength(1)
    await w.setProps({ display: false })
    await settle()
    expect(document.activeElement).toBe(gear)
    expect(host.logLines()).toEqual([])
  })

  // [downloads_in_progress when opening, when OK is pressed, refusal line shown, stored]
  it.each([
    [false, false, false, true],
    [true, true, true, false],
    [false, true, false, false],
    [true, false, true, true],
  ])('downloads running at opening %s and at OK %s: refusal shown %s, stored %s', async (atOpen, atOk, shown, store) => {
    let running = atOpen
    const { host, wrapper: w } = await setup({ downloads_in_progress: () => running })
    await open(w)
    expect(refusalShown(w)).toBe(shown)
    // The fields stay editable either way.
    expect(w.get('select').attributes('disabled')).toBeUndefined()
    await w.get('input[type="checkbox"]').setValue(true)
    running = atOk
    await button(w, 'OK').trigger('click')
    await settle()
    expect(host.callsOf('set_preferences')).toHaveLength(store ? 1 : 0)
    expect(w.emitted('close')).toHaveLength(1)
  })

  it('asks again whether downloads run when a shown pane sees a new library status', async () => {
    let running = false
    const { host, wrapper: w } = await setup({ downloads_in_progress: () => running })
    host.emit('download://library-status', { prodNum: 1, status: 'DOWNLOADING' })
    await settle()
    expect(host.callsOf('downloads_in_progress')).toHaveLength(0)
    await open(w)
    expect(refusalShown(w)).toBe(false)
    // The refusal arrives in a status region that was there before it.
    const region = w.get('[role=status]').element
    expect(region.textContent).toBe('')
    running = true
    host.emit('download://library-status', { prodNum: 1, status: 'DOWNLOADING' })
    await settle()
    expect(refusalShown(w)).toBe(true)
    expect(w.get('[role=status]').element).toBe(region)
    host.emit('download://library-status', { prodNum: 2, status: 'DOWNLOADING' })
    await settle()
    expect(host.callsOf('downloads_in_progress')).toHaveLength(2)
  })

  it('logs failures, keeps the fields, and never stores fields it could not read', async () => {
    const { host, wrapper: w } = await setup({
      get_preferences: reject('database error: locked'),
      download_servers: reject('no servers'),
      downloads_in_progress: reject('queue poisoned'),
      show_directory_dialog: reject('no dialog service'),
    })
    await open(w)
    expect(refusalShown(w)).toBe(false)
    await w.get('button[aria-label="Select Folder"]').trigger('click')
    await settle()
    await button(w, 'OK').trigger('click')
    await settle()
    expect(host.callsOf('set_preferences')).toEqual([])
    expect(w.emitted('close')).toHaveLength(1)
    expect(host.logLines()).toEqual([
      ['PREFERENCE ERROR', 'cannot read the server list: no servers'],
      ['PREFERENCE ERROR', 'cannot read the preferences: database error: locked'],
      ['PREFERENCE ERROR', 'cannot read the download state: queue poisoned'],
      ['PREFERENCE ERROR', 'cannot choose the download location: no dialog service'],
      ['PREFERENCE ERROR', 'cannot read the download state: queue poisoned'],
      ['PREFERENCE ERROR', 'cannot store the preferences: they could not be read'],
    ])
  })

  it('keeps the folder when the picker is cancelled and logs a failed store', async () => {
    let cancel: (value: null) => void = () => {}
    const { host, wrapper: w } = await setup({
      show_directory_dialog: () => new Promise((resolve) => (cancel = resolve)),
      set_preferences: reject('cannot create /x: Permission denied (os error 13)'),
    })
    await open(w)
    // One picker at a time.
    await w.get('button[aria-label="Select Folder"]').trigger('click')
    await w.get('button[aria-label="Select Folder"]').trigger('click')
    expect(host.callsOf('show_directory_dialog')).toHaveLength(1)
    cancel(null)
    await settle()
    expect((w.get('#preferences-location').element as HTMLInputElement).value).toBe(stored.downloadLocation)
    await button(w, 'OK').trigger('click')
    await settle()
    expect(host.callsOf('set_preferences')).toEqual([{ preferences: stored }])
    expect(host.logLines()).toEqual([
      ['PREFERENCE ERROR', 'cannot store the preferences: cannot create /x: Permission denied (os error 13)'],
    ])
    expect(w.emitted('close')).toHaveLength(1)
  })

  // Escape closes the top layer only.
  // [case, pane shown, update dialog shown, where the key is pressed, already claimed, update dialog after, pane closed]
  it.each([
    ['pane alone', true, false, 'window', false, false, true],
    ['update dialog over the pane, key at the window', true, true, 'window', false, false, false],
    ['update dialog over the pane, key inside the dialog', true, true, 'dialog', false, false, false],
    ['claimed by another dialog', true, false, 'window', true, false, false],
    ['claimed by another dialog over the update dialog', true, true, 'window', true, true, false],
    ['pane hidden', false, false, 'window', false, false, false],
  ] as const)('%s', async (_name, paneShown, updateShown, where, claimed, updateAfter, closed) => {
    const { host, wrapper: w } = await setup()
    if (paneShown) await open(w)
    if (updateShown) {
      await button(w, 'Check for updates').trigger('click')
      await settle()
      expect(host.callsOf('check_for_update')).toHaveLength(1)
    }
    const dialog = w.get('.update-layer')
    const target = where === 'dialog' ? button(w, 'Close').element : document.body
    if (where === 'dialog') expect(document.activeElement).toBe(target)
    const event = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })
    if (claimed) event.preventDefault()
    target.dispatchEvent(event)
    await settle()
    expect((dialog.element as HTMLElement).style.display !== 'none').toBe(updateAfter)
    expect(w.emitted('close')?.length ?? 0).toBe(closed ? 1 : 0)
  })

  it('hides the update dialog whenever it opens again and ends its listeners when unmounted', async () => {
    const { host, wrapper: w } = await setup()
    await open(w)
    await button(w, 'Check for updates').trigger('click')
    await settle()
    await w.setProps({ display: false })
    await open(w)
    expect((w.get('.update-layer').element as HTMLElement).style.display).toBe('none')
    expect(host.listenerCount('download://library-status')).toBe(1)
    expect(host.listenerCount('update://progress')).toBe(1)
    w.unmount()
    wrapper = null
    expect(host.listenerCount('download://library-status')).toBe(0)
    expect(host.listenerCount('update://progress')).toBe(0)
  })
})
