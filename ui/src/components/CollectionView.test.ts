import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import CollectionView from './CollectionView.vue'
import { installFakeHost, reject, removeFakeHost, settle, type FakeHost } from '../testing/fakeHost'

const auth = { secret: 's3cret', userId: 7 }

// Velvet Strings: not installed. Amber Keys: installed at /Libraries/Amber
// Keys with an update to 2.1. Cello Suite: installed, with an update, and
// being downloaded.
function libraryRows(): Record<string, unknown>[] {
  return [
    {
      prod_num: 101,
      prod_name: 'Velvet Strings',
      download_code: 'DLC-101',
      download_state: null,
      is_installed: null,
      install_location: null,
      version_installed: null,
      version_latest: '1.2.0',
      display_version_installed: null,
      display_version_latest: '1.2',
      serial_no: 'VS-1111',
      nicnt_name: 'Velvet Strings.nicnt',
    },
    {
      prod_num: 102,
      prod_name: 'Amber Keys',
      download_code: 'DLC-102',
      download_state: 'INSTALLED',
      is_installed: 'INSTALLED',
      install_location: '/Libraries/Amber Keys',
      version_installed: '2.0.0',
      version_latest: '2.1.0',
      display_version_installed: '2.0',
      display_version_latest: '2.1',
      serial_no: '',
      nicnt_name: 'Amber Keys.nicnt',
    },
    {
      prod_num: 103,
      prod_name: 'Cello Suite',
      download_code: 'DLC-103',
      download_state: 'DOWNLOADING',
      is_installed: 'INSTALLED',
      install_location: '/Libraries/Cello Suite',
      version_installed: '1.0',
      version_latest: '1.1',
      display_version_latest: '1.1',
      serial_no: 'CS-3',
      nicnt_name: '',
    },
  ]
}

const storeFiles = [
  { file_id: 'f1', file_title: 'Velvet Strings.part1.rar', filesize: 100, first_file: 1, product_id: 101, type: 'rar' },
  { file_id: 'f2', file_title: 'Velvet Strings.part2.rar', filesize: 50, first_file: 0, product_id: 101, type: 'rar' },
]

let host: FakeHost
let rows: Record<string, unknown>[]
let onDisk: Set<string>
let wrapper: VueWrapper | null = null

beforeEach(() => {
  rows = libraryRows()
  onDisk = new Set(['/Libraries/Amber Keys', '/Libraries/Cello Suite', '/data/covers/102.png'])
  host = installFakeHost({
    db_get_libraries: () => rows,
    db_get_meta: { meta_key: 'sorting_order', meta_value: 'purchase' },
    db_set_meta: null,
    userdata_dir: '/data',
    path_exists: ({ path }: Record<string, unknown>) => onDisk.has(String(path)),
    fetch_cover_art: null,
    get_preferences: { downloadServer: 'reg-eu', downloadLocation: '', shouldDeleteRar: false, downloadManualOnly: false, sortingOrder: 'purchase' },
    api_get_download_files: { file_locations: storeFiles },
    api_get_update_files: ({ prodNum }: Record<string, unknown>) => ({
      updates: [{ ...storeFiles[0], file_id: `u${prodNum}`, product_id: prodNum, type: 'update' }],
    }),
    refresh_library_files: { fetch: [], kept: [], dropped: [] },
    // The queue answers only when it is empty: never, here.
    download_library: () => new Promise(() => {}),
    db_set_library_install_location: null,
    show_directory_dialog: null,
    open_path: null,
    open_url: null,
    api_direct_download_link: ({ prodNum }: Record<string, unknown>) => `https://store.example/dlg/cart/downloadvm.php?d=x&s=y&p=${prodNum}`,
    mark_installed: { prod_num: 101, name: 'Velvet Strings', version: '1.2.0', display_version: '1.2' },
  })
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  removeFakeHost()
})

async function mountView(): Promise<VueWrapper> {
  wrapper = mount(CollectionView, {
    props: { active: true, userId: 7, auth, librariesSaved: 0 },
    attachTo: document.body,
  })
  await settle(10)
  return wrapper
}

function byLabel(view: VueWrapper, label: string) {
  return view.find(`[aria-label="${label}"]`)
}

function buttonByText(view: VueWrapper, text: string) {
  const found = view.findAll('button').filter((b) => b.text() === text.trim())
  expect(found, `a button "${text}"`).toHaveLength(1)
  return found[0]
}

function rowOf(view: VueWrapper, name: string) {
  const row = view.findAll('tr.library').find((tr) => tr.find('.title').text() === name)
  expect(row, `a row of ${name}`).toBeTruthy()
  return row!
}

function commands(): string[] {
  return host.calls.map((c) => c.command).filter((c) => c !== 'log_message')
}

describe('the list', () => {
  it('shows the rows with their texts, install state and covers', async () => {
    const view = await mountView()
    expect(view.find('h2').text()).toBe('MY VELMORA COLLECTION')
    expect(view.findAll('th').map((th) => th.text())).toEqual(['ADD', 'LIBRARY', 'SERIAL NUMBER', ''])
    expect(view.findAll('tr.library').map((tr) => tr.find('.title').text())).toEqual([
      'Velvet Strings',
      'Amber Keys',
      'Cello Suite',
    ])
    expect(rowOf(view, 'Amber Keys').find('.serial').text()).toBe('Open Sampler Format')
    expect(rowOf(view, 'Amber Keys').find('td.add').classes()).toContain('INSTALLED')
    expect(rowOf(view, 'Amber Keys').find('.update').text()).toBe('Update to version 2.1')
    expect(rowOf(view, 'Velvet Strings').find('.update').exists()).toBe(false)
    // The tooltip is the plain text; the name tells which library.
    expect(byLabel(view, 'Select Library location for Velvet Strings').attributes('title')).toBe('Select Library location')
    expect(byLabel(view, 'Open the folder of Amber Keys').exists()).toBe(true)
    // 102's cover was on disk; the others were fetched and show too.
    expect(host.callsOf('fetch_cover_art')).toEqual([{ prodNum: 101 }, { prodNum: 103 }])
    expect(rowOf(view, 'Velvet Strings').find('img').attributes('src')).toBe('velmora-file://localhost/data/covers/101.png')
    expect(view.text()).toContain('Update All')
  })

  it('names a library without a name by its number, with the full name as tooltip and the whole serial to copy', async () => {
    const serial = 'FJB66620-1187-4C2A-9D0E-77B15F3A0C21'
    rows.push({ prod_num: 1234, prod_name: '', download_code: 'DLC-1234', serial_no: serial, version_installed: '1.0', version_latest: '1.1' })
    const view = await mountView()
    expect(rowOf(view, 'Velvet Strings').find('.title').attributes('title')).toBe('Velvet Strings')
    const row = rowOf(view, '1234')
    expect(row.find('.title').attributes('title')).toBe('1234')
    expect(byLabel(view, 'Add 1234 to downloads').exists()).toBe(true)
    // The serial is a read-only text that Tab reaches; taking the focus
    // selects all of it, so Ctrl+C copies it.
    const value = row.get('.serial [role="textbox"]')
    expect(value.text()).toBe(serial)
    expect(value.attributes()).toMatchObject({ 'aria-readonly': 'true', 'aria-label': 'Serial number of 1234', tabindex: '0' })
    ;(value.element as HTMLElement).focus()
    expect(window.getSelection()?.toString()).toBe(serial)
    await row.get('.update').trigger('click')
    expect(view.get('[role="dialog"] h3').text()).toBe('1234 Update')
  })

  it('shows a failed first load instead of "Loading..." and recovers on the next save', async () => {
    host.reply('db_get_libraries', reject('database error: locked'))
    const view = await mountView()
    expect(view.text()).not.toContain('Loading...')
    expect(view.find('tr.message').text()).toBe('Your libraries could not be read.')
    expect(host.logLines()).toContainEqual(['LIBRARY ERROR', 'cannot read the library list: database error: locked'])
    host.reply('db_get_libraries', [])
    await view.setProps({ librariesSaved: 1 })
    await settle(10)
    expect(view.find('tr.message').text()).toBe('No Record Found')
  })

  it('keeps rows it cannot read out and shows the rest', async () => {
    rows = [{ prod_num: 'x' }, { prod_num: 104, prod_name: '<script>alert(1)</script>', serial_no: 9 }, { 0: 'junk' }]
    const view = await mountView()
    expect(view.findAll('tr.library')).toHaveLength(1)
    expect(rowOf(view, '<script>alert(1)</script>').find('.serial').text()).toBe('9')
    expect(host.logLines().filter(([level]) => level === 'LIBRARY ERROR')).toHaveLength(2)
  })

  it('sorts alphabetically by code unit and keeps the order in meta', async () => {
    rows.push({ prod_num: 104, prod_name: 'alto Flute' }, { prod_num: 105, prod_name: 'Zither' })
    const view = await mountView()
    const reads = host.callsOf('db_get_libraries').length
    await buttonByText(view, 'Alphabetically').trigger('click')
    await settle()
    expect(host.callsOf('db_set_meta')).toEqual([{ metaKey: 'sorting_order', metaValue: 'letter' }])
    // The list is read again once the new order is painted.
    await vi.waitFor(() => expect(host.callsOf('db_get_libraries')).toHaveLength(reads + 1))
    expect(view.findAll('tr.library').map((tr) => tr.find('.title').text())).toEqual([
      'Amber Keys',
      'Cello Suite',
      'Velvet Strings',
      'Zither',
      'alto Flute',
    ])
    expect(buttonByText(view, 'Alphabetically').attributes('aria-pressed')).toBe('true')
    expect(buttonByText(view, 'Purchase Date').classes()).toContain('link')
  })
})

describe('a big collection', () => {
  it('draws the rows near the view and fetches covers four at a time, a failed one again at the next load', async () => {
    rows = Array.from({ length: 2000 }, (_, i) => ({ prod_num: 1000 + i, prod_name: `Library ${i}`, serial_no: `S-${i}` }))
    const answers: (() => void)[] = []
    let inFlight = 0
    let most = 0
    host.reply(
      'fetch_cover_art',
      () =>
        new Promise((resolve) => {
          most = Math.max(most, ++inFlight)
          answers.push(() => {
            inFlight--
            resolve(null)
          })
        }),
    )
    const view = await mountView()
    expect(view.find('table').attributes('aria-rowcount')).toBe('2001')
    const drawn = view.findAll('tr.library')
    expect(drawn.length).toBeGreaterThan(5)
    expect(drawn.length).toBeLessThan(40)
    expect(drawn[0].attributes('aria-rowindex')).toBe('2')
    expect(drawn[0].find('.title').text()).toBe('Library 0')

    for (let i = 0; i < 20; i++) {
      answers.shift()!()
      await settle()
    }
    expect(most).toBe(4)
    expect(host.callsOf('fetch_cover_art').slice(0, 6).map((a) => a.prodNum)).toEqual([1000, 1001, 1002, 1003, 1004, 1005])

    // A picture that does not load hides, and is asked again at the next
    // load only, before the rows off screen.
    await rowOf(view, 'Library 0').find('img').trigger('error')
    await settle()
    expect(rowOf(view, 'Library 0').find('img').exists()).toBe(false)
    const askedFor = (product: number) => host.callsOf('fetch_cover_art').filter((a) => a.prodNum === product).length
    expect(askedFor(1000)).toBe(1)
    await view.setProps({ librariesSaved: 1 })
    await settle(10)
    answers.shift()!()
    await settle()
    expect(askedFor(1000)).toBe(2)
    expect(inFlight).toBeLessThanOrEqual(4)
  })

  it('says "Loading..." on a first sign-in until the store list is saved', async () => {
    rows = []
    const view = await mountView()
    expect(view.find('tr.message').text()).toBe('Loading...')
    rows = libraryRows()
    await view.setProps({ librariesSaved: 1 })
    await settle(10)
    expect(view.findAll('tr.library')).toHaveLength(3)
  })

  // Tab and Shift+Tab as the window moves them: the handler may take the key
  // (the next row was not drawn); otherwise the focus goes to the next
  // control in the page's order.
  async function tab(backwards = false): Promise<void> {
    const from = document.activeElement as HTMLElement
    const key = new KeyboardEvent('keydown', { key: 'Tab', shiftKey: backwards, bubbles: true, cancelable: true })
    if (from.dispatchEvent(key)) {
      const order = Array.from(document.querySelectorAll<HTMLElement>('button, [tabindex="0"], a[href]'))
      order[order.indexOf(from) + (backwards ? -1 : 1)]?.focus()
    }
    await settle()
  }
  const focusedLabel = () => (document.activeElement as HTMLElement | null)?.getAttribute('aria-label')

  it('reaches every library by Tab and Shift+Tab in order, drawn or not', async () => {
    rows = Array.from({ length: 60 }, (_, i) => ({ prod_num: 1000 + i, prod_name: `Library ${i}`, serial_no: `S-${i}` }))
    const view = await mountView()
    // The first and the last library are drawn, whatever else is.
    const drawnNames = () => view.findAll('tr.library').map((tr) => tr.find('.title').text())
    expect(drawnNames()).toContain('Library 59')
    expect(drawnNames()).not.toContain('Library 40')

    buttonByText(view, 'Alphabetically').element.focus()
    const forwards: string[] = []
    for (let i = 0; i < 60 * 3; i++) {
      await tab()
      forwards.push(focusedLabel() ?? '')
    }
    const adds = (labels: string[]) => labels.filter((label) => label.startsWith('Add '))
    const expected = rows.map((_, i) => `Add Library ${i} to downloads`)
    expect(adds(forwards)).toEqual(expected)
    // Each row's controls in their order: ADD, folder, serial.
    expect(forwards.slice(0, 3)).toEqual([
      'Add Library 0 to downloads',
      'Select Library location for Library 0',
      'Serial number of Library 0',
    ])

    // And back up from the last control of the last library.
    const backwards: string[] = [focusedLabel() ?? '']
    for (let i = 0; i < 60 * 3 - 1; i++) {
      await tab(true)
      backwards.push(focusedLabel() ?? '')
    }
    expect(adds(backwards)).toEqual([...expected].reverse())
    await tab(true)
    expect(document.activeElement?.textContent).toBe('Alphabetically')
  })

  it('gives the focus back to the ADD the notice told of after it scrolled out of the drawn rows', async () => {
    rows = Array.from({ length: 60 }, (_, i) => ({ prod_num: 1000 + i, prod_name: `Library ${i}`, download_code: `D-${i}` }))
    host.reply('api_get_download_files', () => reject('HTTP 500'))
    const view = await mountView()
    const add = byLabel(view, 'Add Library 3 to downloads')
    ;(add.element as HTMLElement).focus()
    await add.trigger('click')
    await settle()
    expect(view.find('.notice').text()).toContain("Couldn't get the file list of Library 3.")
    // The user scrolls far down and tabs on from a row there.
    const area = view.get('.table-area').element as HTMLElement
    area.scrollTop = 49 * 50
    area.dispatchEvent(new Event('scroll'))
    await settle()
    ;(byLabel(view, 'Add Library 52 to downloads').element as HTMLElement).focus()
    await settle()
    area.dispatchEvent(new Event('scroll'))
    await settle()
    expect(byLabel(view, 'Add Library 3 to downloads').exists()).toBe(false)

    const close = byLabel(view, 'Close message')
    ;(close.element as HTMLElement).focus()
    await close.trigger('click')
    await settle()
    expect(focusedLabel()).toBe('Add Library 3 to downloads')
  })

})

describe('ADD', () => {
  it('lists the files, queues the chosen ones and shows the row busy at once', async () => {
    const view = await mountView()
    await byLabel(view, 'Add Velvet Strings to downloads').trigger('click')
    await settle()
    expect(host.callsOf('api_get_download_files')).toEqual([{ auth, downloadCode: 'DLC-101', preferredServer: 'reg-eu' }])
    expect(view.text()).toContain('Download Options')
    await buttonByText(view, 'Select Files to Download').trigger('click')
    expect(view.text()).toContain('We have 2 files to download')
    const boxes = view.findAll('ul.files input[type="checkbox"]')
    expect(boxes.map((b) => (b.element as HTMLInputElement).checked)).toEqual([true, true])
    await boxes[1].setValue(false)
    await buttonByText(view, 'Download').trigger('click')
    await settle()
    const stored = host.callsOf('refresh_library_files')
    expect(stored).toHaveLength(1)
    expect(stored[0].libStatus).toBe('DOWNLOADING')
    expect(stored[0].prodNum).toBe(101)
    // A choice of files is not the whole list: rows of the others stay.
    expect(stored[0].complete).toBe(false)
    expect((stored[0].files as { file_id: string }[]).map((f) => f.file_id)).toEqual(['f1'])
    expect(commands().slice(-2)).toEqual(['refresh_library_files', 'download_library'])
    expect(view.emitted('open-downloads')).toHaveLength(1)
    expect(rowOf(view, 'Velvet Strings').find('td.add').classes()).toContain('DOWNLOADING')

    // A second ADD of the same library queues nothing.
    await byLabel(view, 'Add Velvet Strings to downloads').trigger('click')
    await settle()
    expect(host.callsOf('api_get_download_files')).toHaveLength(1)
  })

  it('queues every file with "Download Complete Library"', async () => {
    const view = await mountView()
    await byLabel(view, 'Add Velvet Strings to downloads').trigger('click')
    await settle()
    await buttonByText(view, ' Download Complete Library ').trigger('click')
    await settle()
    expect(host.callsOf('refresh_library_files')[0].complete).toBe(true)
    const files = host.callsOf('refresh_library_files')[0].files as { file_id: string; selected: boolean }[]
    expect(files.map((f) => [f.file_id, f.selected])).toEqual([
      ['f1', true],
      ['f2', true],
    ])
  })

  it('closes the file dialog with Escape on either panel, queueing nothing', async () => {
    const view = await mountView()
    await byLabel(view, 'Add Velvet Strings to downloads').trigger('click')
    await settle()
    await buttonByText(view, 'Select Files to Download').trigger('click')
    await settle()
    expect(document.activeElement).toBe(view.find('[role="dialog"]').element)
    // Also when the focus fell back to the page.
    ;(document.activeElement as HTMLElement).blur()
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await settle()
    expect(view.find('[role="dialog"]').exists()).toBe(false)
    expect(host.callsOf('refresh_library_files')).toEqual([])
  })

  it('ignores a library that is downloading, and one without a download code', async () => {
    rows[0].download_code = ''
    const view = await mountView()
    await byLabel(view, 'Add Cello Suite to downloads').trigger('click')
    await byLabel(view, 'Add Velvet Strings to downloads').trigger('click')
    await settle()
    expect(host.callsOf('api_get_download_files')).toEqual([])
    expect(host.logLines()).toContainEqual(['LIBRARY ERROR', 'cannot queue 101: the library has no download code'])
  })

  it('opens the store page in manual-only mode, also for a library that is downloading', async () => {
    host.reply('get_preferences', { downloadServer: 'reg-eu', downloadManualOnly: true })
    const view = await mountView()
    await byLabel(view, 'Add Cello Suite to downloads').trigger('click')
    await settle()
    expect(host.callsOf('open_url')).toEqual([{ url: 'https://store.example/dlg/cart/downloadvm.php?d=x&s=y&p=103' }])
    expect(host.callsOf('api_get_download_files')).toEqual([])
    expect(host.callsOf('refresh_library_files')).toEqual([])
  })

  it('logs a file list failure and hides the spinner', async () => {
    host.reply('api_get_download_files', { error: 'Unknown download code.' })
    const view = await mountView()
    await byLabel(view, 'Add Velvet Strings to downloads').trigger('click')
    await settle()
    expect(host.logLines()).toContainEqual([
      'LIBRARY ERROR',
      "cannot list the files of 101: service.php reply has no 'file_locations' array",
    ])
    expect(view.find('[aria-label="Loading the file list"]').exists()).toBe(false)
    expect(view.text()).not.toContain('Download Options')
  })
})

describe('status events', () => {
  it('reads the list again when a library is installed or failed', async () => {
    const view = await mountView()
    expect(host.callsOf('db_get_libraries')).toHaveLength(1)
    rows[0].download_state = 'INSTALLED'
    rows[0].is_installed = 'INSTALLED'
    rows[0].install_location = '/dl/Velvet Strings'
    onDisk.add('/dl/Velvet Strings')
    host.emit('download://library-status', { prodNum: 101, status: 'INSTALLED', displayMessage: 'installed', counters: {} })
    await settle(10)
    expect(host.callsOf('db_get_libraries')).toHaveLength(2)
    expect(rowOf(view, 'Velvet Strings').find('td.add').classes()).toContain('INSTALLED')
    expect(byLabel(view, 'Open the folder of Velvet Strings').exists()).toBe(true)

    host.emit('download://library-status', { prodNum: 102, status: 'FAILED', displayMessage: 'failed', counters: {} })
    await settle(10)
    expect(host.callsOf('db_get_libraries')).toHaveLength(3)
    host.emit('download://library-status', { prodNum: 102, status: 'VERIFYING', displayMessage: '', counters: {} })
    host.emit('download://library-status', 'garbage')
    await settle(10)
    expect(host.callsOf('db_get_libraries')).toHaveLength(3)
    expect(rowOf(view, 'Amber Keys').find('td.add').classes()).toContain('DOWNLOADING')
  })

  it('reads the list once more after a burst of finished libraries, not once per event', async () => {
    const view = await mountView()
    // The first read answers only when let go; the events meanwhile ask
    // for one more read, which sees the last state.
    let release: () => void = () => {}
    host.reply('db_get_libraries', () => new Promise((resolve) => (release = () => resolve(rows.map((r) => ({ ...r }))))))
    host.emit('download://library-status', { prodNum: 101, status: 'INSTALLED', displayMessage: '', counters: {} })
    await settle(2)
    for (const prodNum of [102, 103, 101]) {
      host.emit('download://library-status', { prodNum, status: 'FAILED', displayMessage: '', counters: {} })
    }
    rows[0].download_state = 'INSTALLED'
    rows[0].is_installed = 'INSTALLED'
    await settle(2)
    expect(host.callsOf('db_get_libraries')).toHaveLength(2)
    release()
    await settle(10)
    expect(host.callsOf('db_get_libraries')).toHaveLength(3)
    release()
    await settle(10)
    expect(host.callsOf('db_get_libraries')).toHaveLength(3)
    expect(rowOf(view, 'Velvet Strings').find('td.add').classes()).toContain('INSTALLED')
  })

  it('stops listening when unmounted', async () => {
    const view = await mountView()
    expect(host.listenerCount('download://library-status')).toBe(1)
    view.unmount()
    wrapper = null
    expect(host.listenerCount('download://library-status')).toBe(0)
  })
})

describe('updates', () => {
  it('stores the library folder inside the chosen folder, then queues the update', async () => {
    host.reply('show_directory_dialog', '/Volumes/Big Disk/Velmora')
    onDisk.add('/Volumes/Big Disk/Velmora/Amber Keys')
    const view = await mountView()
    await rowOf(view, 'Amber Keys').find('.update').trigger('click')
    expect(view.text()).toContain('Amber Keys Update')
    expect((view.find('input[aria-label="Update folder"]').element as HTMLInputElement).value).toBe('/Libraries')
    const example = 'For example, if the path to the product is /Libraries/Amber Keys, select its parent folder /Libraries'
    const mark = view.find('[title^="For example"]')
    expect(mark.attributes('title')).toBe(example)
    // Reachable without a pointer: a Tab stop that shows the example while
    // it has the focus.
    expect([mark.attributes('tabindex'), mark.attributes('aria-label')]).toEqual(['0', example])
    expect(view.find('.example').exists()).toBe(false)
    await mark.trigger('focus')
    expect(view.find('.example').text()).toBe(example)
    await mark.trigger('blur')
    expect(view.find('.example').exists()).toBe(false)
    await byLabel(view, 'Choose update folder').trigger('click')
    await settle()
    expect(host.callsOf('show_directory_dialog')).toEqual([{ defaultPath: '/Libraries' }])
    await buttonByText(view, 'Update').trigger('click')
    await settle()
    expect(host.callsOf('db_set_library_install_location')).toEqual([
      { prodNum: 102, installLocation: '/Volumes/Big Disk/Velmora/Amber Keys' },
    ])
    expect(commands().slice(-4)).toEqual([
      'db_set_library_install_location',
      'api_get_update_files',
      'refresh_library_files',
      'download_library',
    ])
    expect(host.callsOf('refresh_library_files')[0].libStatus).toBe('UPDATING')
    expect(host.callsOf('refresh_library_files')[0].complete).toBe(true)
    expect(view.emitted('open-downloads')).toHaveLength(1)
  })

  it('refuses a chosen folder that does not hold the library, storing and queueing nothing', async () => {
    host.reply('show_directory_dialog', '/Volumes/Empty')
    const view = await mountView()
    await rowOf(view, 'Amber Keys').find('.update').trigger('click')
    await byLabel(view, 'Choose update folder').trigger('click')
    await settle()
    await buttonByText(view, 'Update').trigger('click')
    await settle()
    expect(host.callsOf('path_exists')).toContainEqual({ path: '/Volumes/Empty/Amber Keys' })
    expect(host.callsOf('db_set_library_install_location')).toEqual([])
    expect(host.callsOf('api_get_update_files')).toEqual([])
    expect(view.text()).toContain("Couldn't find Amber Keys in /Volumes/Empty.")
    expect(view.emitted('open-downloads')).toBeUndefined()
  })

  it('opens one folder picker at a time', async () => {
    let answer: (path: string | null) => void = () => {}
    host.reply('show_directory_dialog', () => new Promise((resolve) => (answer = resolve)))
    const view = await mountView()
    await rowOf(view, 'Amber Keys').find('.update').trigger('click')
    await byLabel(view, 'Choose update folder').trigger('click')
    await settle()
    expect(byLabel(view, 'Choose update folder').attributes('aria-disabled')).toBe('true')
    expect(buttonByText(view, 'Update').attributes('aria-disabled')).toBe('true')
    await byLabel(view, 'Choose update folder').trigger('click')
    await buttonByText(view, 'Update').trigger('click')
    expect(host.callsOf('show_directory_dialog')).toHaveLength(1)
    expect(host.callsOf('api_get_update_files')).toHaveLength(0)
    answer(null)
    await settle()
    expect(byLabel(view, 'Choose update folder').attributes('aria-disabled')).toBeUndefined()
    expect((view.find('input[aria-label="Update folder"]').element as HTMLInputElement).value).toBe('/Libraries')
  })

  it('keeps the install location when the folder is not changed', async () => {
    const view = await mountView()
    await rowOf(view, 'Amber Keys').find('.update').trigger('click')
    await buttonByText(view, 'Update').trigger('click')
    await settle()
    expect(host.callsOf('db_set_library_install_location')).toEqual([])
    expect(host.callsOf('api_get_update_files')).toEqual([{ auth, prodNum: 102 }])
  })

  it('ignores the update button of a library that is downloading', async () => {
    const view = await mountView()
    await rowOf(view, 'Cello Suite').find('.update').trigger('click')
    expect(view.find('[role="dialog"]').exists()).toBe(false)
  })

  it('"Update All" queues every library with an update and nothing for product 0', async () => {
    rows[2].download_state = 'INSTALLED'
    rows.push({ ...rows[1], prod_num: 0, prod_name: 'Zero', install_location: '/Libraries/Zero', version_installed: '' })
    host.reply('show_directory_dialog', '/New')
    onDisk.add('/New/Cello Suite')
    const view = await mountView()
    await view.find('a.update-all').trigger('click')
    expect(view.text()).toContain('Update Libraries')
    expect(view.findAll('.item .name').map((n) => n.text())).toEqual(['Amber Keys :', 'Cello Suite :'])
    await byLabel(view, 'Choose update folder of Cello Suite').trigger('click')
    await settle()
    expect((view.find('input[aria-label="Install location of Cello Suite"]').element as HTMLInputElement).value).toBe(
      '/New/Cello Suite',
    )
    await buttonByText(view, 'Update').trigger('click')
    await settle(10)
    expect(host.callsOf('api_get_update_files').map((a) => a.prodNum)).toEqual([102, 103])
    expect(host.callsOf('download_library')).toEqual([{ prodNum: 102 }, { prodNum: 103 }])
    expect(host.callsOf('db_set_library_install_location')).toEqual([
      { prodNum: 103, installLocation: '/New/Cello Suite' },
    ])
    expect(view.emitted('open-downloads')).toHaveLength(1)
  })
})

describe('locating a library', () => {
  it('refuses a folder without the library, then adopts the right one', async () => {
    const view = await mountView()
    const button = byLabel(view, 'Select Library location for Velvet Strings')
    ;(button.element as HTMLElement).focus()
    await button.trigger('click')
    await settle()
    expect(view.text()).toContain('Locate Velvet Strings')
    const update = () => buttonByText(view, 'Update')
    expect(update().attributes('disabled')).toBeDefined()

    host.reply('show_directory_dialog', '/elsewhere')
    await byLabel(view, 'Choose library folder').trigger('click')
    await settle()
    expect(host.callsOf('path_exists')).toContainEqual({ path: '/elsewhere/Velvet Strings.nicnt' })
    expect(view.find('.cd-error').text()).toBe('Could not find the library.')
    expect(update().attributes('disabled')).toBeDefined()

    onDisk.add('/Libs/Velvet Strings/Velvet Strings.nicnt')
    host.reply('show_directory_dialog', '/Libs/Velvet Strings')
    await byLabel(view, 'Choose library folder').trigger('click')
    await settle()
    expect(view.find('.cd-error').text()).toBe('')
    await update().trigger('click')
    await settle()
    expect(host.callsOf('mark_installed')).toEqual([{ prodNum: 101, location: '/Libs/Velvet Strings' }])
    expect(rowOf(view, 'Velvet Strings').find('td.add').classes()).toContain('INSTALLED')
    expect(byLabel(view, 'Open the folder of Velvet Strings').exists()).toBe(true)
    expect(document.activeElement).toBe(byLabel(view, 'Open the folder of Velvet Strings').element)
  })

  it('closes on Escape and opens an installed library folder', async () => {
    const view = await mountView()
    await byLabel(view, 'Select Library location for Velvet Strings').trigger('click')
    await settle()
    await view.find('[role="dialog"]').trigger('keydown', { key: 'Escape' })
    expect(view.text()).not.toContain('Locate Velvet Strings')
    await byLabel(view, 'Open the folder of Amber Keys').trigger('click')
    await settle()
    expect(host.callsOf('open_path')).toEqual([{ path: '/Libraries/Amber Keys' }])
  })
})
