import { afterEach, describe, expect, it } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import DownloadsView from './DownloadsView.vue'
import LogDialog from './LogDialog.vue'
import MdProgressLinear from './MdProgressLinear.vue'
import { announceQueued } from '../lib/queueSignals'
import { clearPage, installFakeHost, reject, settle, type FakeHost, type Reply } from '../testing/fakeHost'

const EVENT = 'download://library-status'
const auth = { secret: 's3cret', userId: 42 }
const rows = [
  { prod_num: 7, prod_name: 'Grand Piano' },
  { prod_num: 8, prod_name: '<b>Strings</b> & Co' },
]

let wrapper: VueWrapper | null = null
let current: FakeHost | null = null
afterEach(() => {
  wrapper = clearPage(wrapper)
})

async function setup(replies: Record<string, Reply> = {}, failListen = false) {
  const host = installFakeHost({
    db_get_libraries: rows,
    resume_pending_downloads: [],
    download_library: {},
    remove_from_downloads: 0,
    api_direct_download_link: 'https://store.test/direct?prod=7',
    open_url: null,
    send_log_file: null,
    ...replies,
  })
  host.failListen = failListen
  current = host
  wrapper = mount(DownloadsView, {
    props: { active: true, userId: 42, paused: false, auth, librariesSaved: 0 },
    attachTo: document.body,
  })
  await drawn()
  return { host, view: wrapper }
}

function send(host: FakeHost, prodNum: unknown, status: string, displayMessage: string, counters: object = {}) {
  host.emit(EVENT, {
    prodNum,
    status,
    displayMessage,
    counters: { downloaded: 0, size: 0, extractedSize: 0, uncompressedSize: 0, ...counters },
  })
}

// Each row's cells after the cross, joined by "|".
// Waits until the list has redrawn: progress redraws at most every 100 ms.
async function drawn(): Promise<void> {
  await settle()
  await new Promise((r) => setTimeout(r, 120))
  await settle()
}

const rowTexts = (view: VueWrapper) =>
  view.findAll('tbody tr').map((r) =>
    r
      .findAll('td:not(.cell-remove)')
      .map((td) => td.text())
      .join('|'),
  )
const deferred = () => {
  let resolve!: (v: unknown) => void
  let rejectIt!: (e: unknown) => void
  const promise = new Promise((res, rej) => {
    resolve = res
    rejectIt = rej
  })
  return { promise, resolve, reject: rejectIt }
}

describe('DownloadsView start', () => {
  it('asks the host to resume unfinished libraries only once it is listening', async () => {
    let listenersAtResume = -1
    const { host, view } = await setup({
      resume_pending_downloads: () => {
        listenersAtResume = current!.listenerCount(EVENT)
        return []
      },
    })
    expect(host.callsOf('resume_pending_downloads')).toEqual([{ userId: 42 }])
    expect(listenersAtResume).toBe(1)
    expect(host.callsOf('db_get_libraries')).toEqual([{ userId: 42 }])
    expect(view.text()).toContain('No Record Found')
    view.unmount()
    wrapper = null
    expect(host.listenerCount(EVENT)).toBe(0)
  })

  it('logs a failed resume and a failed subscription without resuming', async () => {
    const first = await setup({ resume_pending_downloads: reject('database error: locked') })
    expect(first.host.logLines()).toContainEqual([
      'DOWNLOAD ERROR',
      'cannot resume unfinished downloads: database error: locked',
    ])
    wrapper?.unmount()

    const second = await setup({}, true)
    expect(second.host.callsOf('resume_pending_downloads')).toEqual([])
    expect(second.host.logLines()).toContainEqual([null, 'cannot follow the download status: cannot listen'])
  })
})

describe('DownloadsView rows', () => {
  it('shows queued, downloading, extracting and installed rows as the events say', async () => {
    const { host, view } = await setup()
    send(host, 7, '', '')
    await drawn()
    expect(rowTexts(view)).toEqual(['Grand Piano||QUEUED'])
    const cross = view.get('button[aria-label^="Remove library from download"]')
    expect(cross.attributes('disabled')).toBeUndefined()
    expect(view.findAllComponents(MdProgressLinear)).toHaveLength(0)

    send(host, 7, 'DOWNLOADING', 'downloading...')
    await drawn()
    expect(view.get('.cell-progress').text()).toBe('0.00% - 0 Bytes of 0 Bytes')
    send(host, 7, 'DOWNLOADING', 'downloading...', { downloaded: 1536, size: 6144 })
    await drawn()
    expect(view.get('.cell-progress').text()).toBe('25.00% - 1.5 KB of 6 KB')
    const bar = view.getComponent(MdProgressLinear)
    expect(bar.attributes('aria-valuenow')).toBe('25')
    expect(bar.attributes('aria-valuetext')).toBe('25.00% - 1.5 KB of 6 KB')

    send(host, 7, 'VERIFYING', 'verifying...', { downloaded: 6144, size: 6144 })
    await drawn()
    expect(view.get('button[aria-label^="Remove library from download"]').attributes('disabled')).toBeDefined()

    send(host, 7, 'EXTRACTING', 'extracting...', { downloaded: 6144, size: 6144, extractedSize: 1, uncompressedSize: 3 })
    await drawn()
    expect(view.get('.cell-progress').text()).toBe('33.33%')
    expect(view.get('.progress-extraction').attributes('aria-valuetext')).toBe('33.33%')

    send(host, 7, 'INSTALLED', 'installed', { extractedSize: 3, uncompressedSize: 3 })
    await drawn()
    expect(rowTexts(view)).toEqual(['Grand Piano|100.00%|installed'])
    expect(view.get('button[aria-label^="Remove library from download"]').attributes('disabled')).toBeDefined()
  })

  it('shows what it can of bad events and ignores unusable product numbers', async () => {
    const { host, view } = await setup()
    host.emit(EVENT, { prodNum: 2 ** 53, status: '', displayMessage: '' })
    host.emit(EVENT, { prodNum: 'seven', status: '' })
    host.emit(EVENT, null)
    host.emit(EVENT, { prodNum: 8, status: 'DOWNLOADING', displayMessage: 'downloading...', counters: { size: -5 } })
    host.emit(EVENT, { prodNum: 9, status: 'DOWNLOADING', displayMessage: 'downloading...' })
    await drawn()
    const texts = rowTexts(view)
    expect(texts).toHaveLength(2)
    // Markup in a name is shown as text.
    expect(texts[0]).toBe('<b>Strings</b> & Co|0.00% - 0 Bytes of 0 Bytes|downloading...')
    expect(view.find('tbody b').exists()).toBe(false)
    // A library without a name shows its product number.
    expect(texts[1]).toBe('9|0.00% - 0 Bytes of 0 Bytes|downloading...')
  })

  it('writes a failed row across the table with its exact texts and offers the log', async () => {
    const { host, view } = await setup()
    expect(view.findComponent(LogDialog).find('.log-strip').exists()).toBe(false)
    send(host, 7, 'FAILED', 'checksum mismatch for Piano.rar')
    send(host, 8, 'FAILED', 'failed')
    await drawn()
    const cells = view.findAll('td.failed-cell')
    expect(cells.map((c) => c.attributes('colspan'))).toEqual(['4', '4'])
    expect(cells[0].element.textContent).toBe(
      ' AN ERROR OCCURRED WHILE DOWNLOADING Grand Piano (checksum mismatch for Piano.rar) - CLICK HERE' +
        ' TO TRY AGAIN OR HERE FOR DIRECT DOWNLOAD LINKS OR HERE TO REMOVE IT ',
    )
    expect(cells[1].element.textContent).toBe(
      ' AN ERROR OCCURRED WHILE DOWNLOADING <b>Strings</b> & Co - CLICK HERE' +
        ' TO TRY AGAIN OR HERE FOR DIRECT DOWNLOAD LINKS OR HERE TO REMOVE IT ',
    )
    const links = cells[0].findAll('a')
    expect(links.map((a) => [a.text(), a.attributes('aria-label')])).toEqual([
      ['CLICK HERE', 'CLICK HERE to try again: Grand Piano'],
      ['HERE', 'Open direct download links for Grand Piano'],
      ['HERE', 'Remove library from download: Grand Piano'],
    ])
    expect(view.find('.log-strip').exists()).toBe(true)
  })

  it('announces changed messages politely', async () => {
    const { host, view } = await setup()
    const live = view.get('[aria-live="polite"]')
    send(host, 7, '', '')
    await drawn()
    expect(live.text()).toBe('')
    send(host, 7, 'DOWNLOADING', 'downloading...', { downloaded: 1, size: 10 })
    await drawn()
    expect(live.text()).toBe('Grand Piano: downloading...')
    send(host, 8, '', '')
    send(host, 7, 'DOWNLOADING', 'downloading...', { downloaded: 5, size: 10 })
    await drawn()
    expect(live.text()).toBe('Grand Piano: downloading...')
  })

  it('shows PAUSED for every row that says exactly "downloading..." while paused', async () => {
    const { host, view } = await setup()
    send(host, 7, 'DOWNLOADING', 'downloading...')
    send(host, 8, 'DOWNLOADING', 'resuming download...')
    send(host, 9, 'DOWNLOADING', 'downloading...')
    await drawn()
    await view.setProps({ paused: true })
    expect(view.findAll('.cell-status').map((c) => c.text())).toEqual(['PAUSED', 'resuming download...', 'PAUSED'])
    // A late progress event while paused still shows PAUSED.
    send(host, 9, 'DOWNLOADING', 'downloading...', { downloaded: 3, size: 9 })
    await drawn()
    expect(view.findAll('.cell-status').map((c) => c.text())).toEqual(['PAUSED', 'resuming download...', 'PAUSED'])
    await view.setProps({ paused: false })
    expect(view.findAll('.cell-status').map((c) => c.text())).toEqual([
      'downloading...',
      'resuming download...',
      'downloading...',
    ])
  })

  it('reads the names again when the libraries are saved and when an event names an unknown product', async () => {
    let answer: unknown = rows
    const { host, view } = await setup({ db_get_libraries: () => answer })
    send(host, 11, '', '')
    send(host, 11, 'DOWNLOADING', 'downloading...')
    await drawn()
    // One more read for the unknown product, not one per event.
    expect(host.callsOf('db_get_libraries')).toHaveLength(2)
    expect(rowTexts(view)[0]).toBe('11|0.00% - 0 Bytes of 0 Bytes|downloading...')

    answer = [...rows, { prod_num: 11, prod_name: 'Brass' }]
    await view.setProps({ librariesSaved: 1 })
    await drawn()
    expect(host.callsOf('db_get_libraries')).toHaveLength(3)
    expect(rowTexts(view)[0]).toBe('Brass|0.00% - 0 Bytes of 0 Bytes|downloading...')

    answer = 'not a list'
    await view.setProps({ librariesSaved: 2 })
    await drawn()
    expect(rowTexts(view)[0]).toContain('Brass')
    expect(host.logLines()).toContainEqual([null, 'cannot read the library names: the library list is not a list'])
  })
})

describe('DownloadsView actions', () => {
  it('retries a failed library once at a time and logs a failure', async () => {
    const call = deferred()
    const { host, view } = await setup({ download_library: () => call.promise })
    send(host, 7, 'FAILED', 'failed')
    await drawn()
    const retry = view.get('a.failed-link')
    await retry.trigger('click')
    expect(retry.attributes('aria-disabled')).toBe('true')
    await retry.trigger('click')
    await settle()
    expect(host.callsOf('download_library')).toEqual([{ prodNum: 7 }])
    call.reject('cannot queue')
    await drawn()
    expect(host.logLines()).toContainEqual(['DOWNLOAD ERROR', 'cannot retry 7: cannot queue'])
    expect(view.get('a.failed-link').attributes('aria-disabled')).toBeUndefined()
  })

  it('asks the store for the current list before a retry: the update list for an update', async () => {
    const listed = { file_id: 'f1', product_id: 7, download_url: 'https://files.test/a.rar', filesize: 10 }
    const cases = [
      { files: [{ file_id: 'f1', type: 'rar' }], page: 'api_get_download_files', word: 'DOWNLOADING' },
      { files: [{ file_id: 'u1', type: 'update' }], page: 'api_get_update_files', word: 'UPDATING' },
    ]
    for (const c of cases) {
      const { host, view } = await setup({
        db_get_libraries: [{ prod_num: 7, prod_name: 'Grand Piano', download_code: 'DLC-7' }],
        db_get_files: c.files,
        get_preferences: { downloadServer: 'reg-eu' },
        api_get_download_files: { file_locations: [listed] },
        api_get_update_files: { updates: [listed] },
        refresh_library_files: { fetch: ['f1'], kept: [], dropped: [] },
      })
      send(host, 7, 'FAILED', 'failed')
      await drawn()
      await view.get('a.failed-link').trigger('click')
      await drawn()
      const order = host.calls.map((call) => call.command).filter((name) => name === c.page || name === 'refresh_library_files' || name === 'download_library')
      expect(order).toEqual([c.page, 'refresh_library_files', 'download_library'])
      const refresh = host.callsOf('refresh_library_files')[0]
      expect(refresh.libStatus).toBe(c.word)
      expect(refresh.complete).toBe(true)
      expect(refresh.prodNum).toBe(7)
      expect((refresh.files as { file_id: string }[]).map((f) => f.file_id)).toEqual(['f1'])
      if (c.page === 'api_get_download_files')
        expect(host.callsOf(c.page)[0]).toMatchObject({ downloadCode: 'DLC-7', preferredServer: 'reg-eu' })
      wrapper = clearPage(wrapper)
    }
  })

  it('retries with the stored rows when the list cannot be had, and not at all for a rejected session', async () => {
    const { host, view } = await setup({
      db_get_libraries: [{ prod_num: 7, prod_name: 'Grand Piano', download_code: 'DLC-7' }],
      db_get_files: [],
      get_preferences: { downloadServer: '' },
      api_get_download_files: reject('shipvault api error: connection refused'),
    })
    send(host, 7, 'FAILED', 'failed')
    await drawn()
    await view.get('a.failed-link').trigger('click')
    await drawn()
    expect(host.logLines()).toContainEqual([
      'DOWNLOAD ERROR',
      'cannot refresh the file list of 7: shipvault api error: connection refused',
    ])
    expect(host.callsOf('download_library')).toEqual([{ prodNum: 7 }])

    host.reply('api_get_download_files', { status: 'invalid', code: 'unauthorized' })
    send(host, 7, 'FAILED', 'failed')
    await drawn()
    await view.get('a.failed-link').trigger('click')
    await drawn()
    expect(host.callsOf('download_library')).toHaveLength(1)
  })

  it('shows the failed row of a library whose run failed before the list began', async () => {
    const { host } = await setup({
      db_get_libraries: [
        { prod_num: 7, prod_name: 'Grand Piano', download_state: 'FAILED' },
        { prod_num: 8, prod_name: 'Strings', download_state: 'INSTALLED' },
        { prod_num: 9, prod_name: 'Brass', download_state: 'FAILED' },
      ],
    })
    // The resume queued Brass meanwhile: its own row stays.
    send(host, 9, '', '')
    await drawn()
    const texts = rowTexts(wrapper!)
    expect(texts).toHaveLength(2)
    expect(texts.some((t) => t.includes('AN ERROR OCCURRED WHILE DOWNLOADING Grand Piano - CLICK HERE'))).toBe(true)
    expect(texts.some((t) => t.startsWith('Brass||QUEUED'))).toBe(true)
    // No log strip for an old failure.
    expect(wrapper!.text()).not.toContain('to send log file')
  })

  it('opens only the direct-download address the host answers', async () => {
    const { host, view } = await setup()
    send(host, 7, 'FAILED', 'failed')
    await drawn()
    await view.get('a[aria-label^="Open direct download links"]').trigger('click')
    await drawn()
    expect(host.callsOf('api_direct_download_link')).toEqual([{ prodNum: 7 }])
    expect(host.callsOf('open_url')).toEqual([{ url: 'https://store.test/direct?prod=7' }])

    host.reply('api_direct_download_link', null)
    await view.get('a[aria-label^="Open direct download links"]').trigger('click')
    await drawn()
    expect(host.callsOf('open_url')).toHaveLength(1)
    expect(host.logLines()).toContainEqual([
      'DOWNLOAD ERROR',
      'cannot open the direct download page for 7: no direct download link',
    ])
  })

  it('removes a library after confirmation and ignores it until it is queued again', async () => {
    const { host, view } = await setup()
    send(host, 7, 'DOWNLOADING', 'downloading...')
    send(host, 8, '', '')
    await drawn()
    await view.get('button[aria-label^="Remove library from download"]').trigger('click')
    await drawn()
    const dialog = view.get('[role="dialog"]')
    expect(dialog.text()).toContain('Remove Library from Download')
    expect(dialog.get('p').text()).toBe('Are you sure you want to remove Grand Piano.')
    expect(document.activeElement?.textContent).toBe('Cancel')

    await view.findAll('[role="dialog"] button').find((b) => b.text() === 'Cancel')!.trigger('click')
    expect(view.find('[role="dialog"]').exists()).toBe(false)
    expect(host.callsOf('remove_from_downloads')).toEqual([])

    await view.get('button[aria-label^="Remove library from download"]').trigger('click')
    await view.findAll('[role="dialog"] button').find((b) => b.text() === 'Remove')!.trigger('click')
    await drawn()
    expect(host.logLines()).toContainEqual(['7', 'remove from dl'])
    expect(host.callsOf('remove_from_downloads')).toEqual([{ prodNum: 7 }])
    expect(view.emitted('removed')).toEqual([[7]])
    expect(rowTexts(view)).toEqual(['<b>Strings</b> & Co||QUEUED'])

    send(host, 7, 'DOWNLOADING', 'downloading...')
    await drawn()
    expect(rowTexts(view)).toHaveLength(1)

    // Queued again elsewhere (ADD, an update): it shows again.
    announceQueued(7)
    send(host, 7, '', '')
    await drawn()
    expect(rowTexts(view)).toEqual(['<b>Strings</b> & Co||QUEUED', 'Grand Piano||QUEUED'])
  })

  it('keeps the keyboard focus in the table when the focused control goes away', async () => {
    const { host, view } = await setup()
    send(host, 7, 'FAILED', 'failed')
    await drawn()
    // Retrying: the link goes, the row's cross takes the focus.
    const retry = view.findAll('a.failed-link').find((a) => a.text() === 'CLICK HERE')!
    ;(retry.element as HTMLElement).focus()
    await retry.trigger('click')
    send(host, 7, '', '')
    await drawn()
    const cross = view.get('tr[data-prod="7"] button[aria-label^="Remove library from download"]')
    expect(document.activeElement).toBe(cross.element)
    // Removing the only row: the heading takes the focus.
    await cross.trigger('click')
    await drawn()
    await view.findAll('[role="dialog"] button').find((b) => b.text() === 'Remove')!.trigger('click')
    await drawn()
    expect(view.find('tr[data-prod="7"]').exists()).toBe(false)
    expect(document.activeElement).toBe(view.get('h2').element)
  })

  it('keeps the row when the host cannot remove it, and Escape only cancels', async () => {
    const { host, view } = await setup({ remove_from_downloads: reject('database error: busy') })
    send(host, 8, 'FAILED', 'failed')
    await drawn()
    await view.get('a[aria-label^="Remove library from download"]').trigger('click')
    await drawn()
    expect(view.get('[role="dialog"] p').text()).toBe('Are you sure you want to remove <b>Strings</b> & Co.')
    const outer: KeyboardEvent[] = []
    const record = (e: KeyboardEvent) => outer.push(e)
    window.addEventListener('keydown', record)
    await view.get('[role="dialog"]').trigger('keydown', { key: 'Escape' })
    window.removeEventListener('keydown', record)
    expect(view.find('[role="dialog"]').exists()).toBe(false)
    expect(outer).toEqual([])

    await view.get('a[aria-label^="Remove library from download"]').trigger('click')
    await view.findAll('[role="dialog"] button').find((b) => b.text() === 'Remove')!.trigger('click')
    await drawn()
    expect(host.logLines()).toContainEqual(['DOWNLOAD ERROR', 'cannot remove 8: database error: busy'])
    expect(view.emitted('removed')).toBeUndefined()
    expect(view.findAll('td.failed-cell')).toHaveLength(1)
  })
  it('does not remove a library that went on to be unpacked while the question was open', async () => {
    const { host, view } = await setup()
    send(host, 7, 'DOWNLOADING', 'downloading...')
    await drawn()
    await view.get('button[aria-label^="Remove library from download"]').trigger('click')
    send(host, 7, 'EXTRACTING', 'extracting...', { extractedSize: 1, uncompressedSize: 2 })
    await drawn()
    await view.findAll('[role="dialog"] button').find((b) => b.text() === 'Remove')!.trigger('click')
    await drawn()
    expect(view.find('[role="dialog"]').exists()).toBe(false)
    expect(host.callsOf('remove_from_downloads')).toEqual([])
    expect(rowTexts(view)).toEqual(['Grand Piano|50.00%|extracting...'])
  })
})

describe('LogDialog in the downloads view', () => {
  it('sends the log, thanks, and offers again after the strip was closed and another library failed', async () => {
    const call = deferred()
    const { host, view } = await setup({ send_log_file: () => call.promise })
    send(host, 7, 'FAILED', 'failed')
    await drawn()
    const link = view.get('a[aria-label="Send log file"]')
    expect(link.text()).toBe('Click here')
    expect(view.get('.log-strip').text()).toContain('Click here to send log file to Velmora.')
    // The result is told in a status region that is there before it comes.
    const region = view.get('.log-strip [role=status]').element
    expect(region.textContent?.trim()).toBe('')
    await link.trigger('click')
    expect(link.attributes('aria-disabled')).toBe('true')
    await link.trigger('click')
    expect(host.callsOf('send_log_file')).toEqual([{ auth }])
    call.resolve(null)
    await drawn()
    expect(view.get('.log-strip').text()).toBe('Thank you for sharing the Log file.')
    expect(view.get('.log-strip [role=status]').element).toBe(region)
    expect(region.textContent?.trim()).toBe('Thank you for sharing the Log file.')
    expect(view.find('a[aria-label="Send log file"]').exists()).toBe(false)

    await view.get('button[aria-label="Close log file message"]').trigger('click')
    expect(view.find('.log-strip').exists()).toBe(false)
    send(host, 8, 'FAILED', 'failed')
    await drawn()
    expect(view.find('a[aria-label="Send log file"]').exists()).toBe(true)
    expect(view.get('.log-strip').text()).not.toContain('Thank you')
  })

  it('shows the failure line and logs it when the log cannot be sent', async () => {
    const { host, view } = await setup({ send_log_file: reject('cannot send frame 1 of 1: shipvault api error: 500') })
    send(host, 7, 'FAILED', 'failed')
    await drawn()
    await view.get('a[aria-label="Send log file"]').trigger('click')
    await drawn()
    const spans = view.findAll('.log-text > span').map((s) => s.element.textContent)
    expect(spans).toEqual([" Couldn't send the log file. Please contact Velmora Support. "])
    expect(host.logLines()).toContainEqual([
      null,
      'cannot send the log file: cannot send frame 1 of 1: shipvault api error: 500',
    ])
  })
})

describe('MdProgressLinear', () => {
  it.each([
    [50, '50', 'translateX(-25%) scaleX(0.5)'],
    [-20, '0', 'translateX(-50%) scaleX(0)'],
    [250, '100', 'translateX(0%) scaleX(1)'],
    ['75.5', '75.5', 'translateX(-12.25%) scaleX(0.755)'],
    [Number.NaN, '0', 'translateX(-50%) scaleX(0)'],
    [null, '0', 'translateX(-50%) scaleX(0)'],
  ])('clamps %s to %s', (value, now, transform) => {
    const bar = mount(MdProgressLinear, { props: { value, label: 'x' } })
    expect(bar.attributes()).toMatchObject({
      role: 'progressbar',
      'aria-valuemin': '0',
      'aria-valuemax': '100',
      'aria-valuenow': now,
    })
    expect((bar.get('.md-progress-linear-bar').element as HTMLElement).style.transform).toBe(transform)
    bar.unmount()
  })
})
