import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import MainShell from './MainShell.vue'
import CollectionView from './CollectionView.vue'
import DownloadsView from './DownloadsView.vue'
import PreferencesPane from './PreferencesPane.vue'
import { clearPage, installFakeHost, reject, settle, type FakeHost } from '../testing/fakeHost'
import { unauthorizedFlag } from '../host/store'
import { loyaltyPointsUrl, supportHost, supportUrl } from '../lib/config'
import type { Session } from '../host/types'

const session: Session = {
  userinfo: { user_id: 42, firstname: 'Ada', secret: 's3cret', authy_id: '', phone: '', points: 1 },
  auth: { secret: 's3cret', userId: 42 },
}

let wrapper: VueWrapper | null = null
afterEach(() => {
  wrapper = clearPage(wrapper)
  unauthorizedFlag.value = false
})

// The host's queue: the answers of the two control questions follow it.
function hostWithQueue(queue = { inProgress: true, paused: false }, extra: Record<string, unknown> = {}): FakeHost {
  return installFakeHost({
    downloads_in_progress: () => queue.inProgress,
    downloads_paused: () => queue.paused,
    pause_downloads: () => {
      queue.paused = true
      return null
    },
    resume_downloads: () => {
      queue.paused = false
      return null
    },
    resume_pending_downloads: null,
    open_url: null,
    db_get_meta: null,
    db_set_meta: null,
    set_saved_password: null,
    ...extra,
  })
}

async function mountShell() {
  wrapper = mount(MainShell, {
    props: { session, librariesSaved: 0 },
    attachTo: document.body,
    global: { stubs: { CollectionView: true, DownloadsView: true, PreferencesPane: true } },
  })
  await settle()
  return wrapper
}

const button = (w: VueWrapper, name: string) => w.find(`[aria-label="${name}"]`)

describe('MainShell', () => {
  it('shows the title, the tabs, the user box and the support bar', async () => {
    hostWithQueue({ inProgress: false, paused: false })
    const w = await mountShell()
    expect(w.text()).toContain('VELMORA MANAGER')
    expect(w.find('.welcome').text()).toBe('Welcome Ada')
    // A user with 1 point sees "Points" like everyone else.
    expect(w.find('.points-line').element.textContent).toBe('1  Loyalty Points | Logout')
    expect(button(w, 'MY COLLECTION').attributes('aria-selected')).toBe('true')
    expect(button(w, 'Downloads').attributes('aria-selected')).toBe('false')
    expect(button(w, 'Preferences').exists()).toBe(true)
    expect(w.find('.support-button').element.textContent).toBe(' Contact Support ')
    // Nothing runs: neither PAUSE nor RESUME.
    expect(button(w, 'Pause').exists()).toBe(false)
    expect(button(w, 'Resume').exists()).toBe(false)
  })

  it('hides PAUSE when the last library ends just after its final status', async () => {
    const queue = { inProgress: true, paused: false }
    const host = hostWithQueue(queue)
    const w = await mountShell()
    expect(button(w, 'Pause').exists()).toBe(true)
    vi.useFakeTimers()
    try {
      // The final status arrives while the host still counts the library
      // as active; it leaves the active set right after.
      host.emit('download://library-status', { prodNum: 7, status: 'INSTALLED', displayMessage: '', counters: {} })
      await vi.advanceTimersByTimeAsync(0)
      expect(button(w, 'Pause').exists()).toBe(true)
      queue.inProgress = false
      await vi.advanceTimersByTimeAsync(1000)
    } finally {
      vi.useRealTimers()
    }
    await settle()
    expect(button(w, 'Pause').exists()).toBe(false)
  })

  it('pauses and resumes the downloads', async () => {
    const host = hostWithQueue()
    const w = await mountShell()
    expect(button(w, 'Pause').text()).toContain('PAUSE')

    await button(w, 'Pause').trigger('click')
    await settle()
    expect(host.callsOf('pause_downloads')).toHaveLength(1)
    expect(host.logLines()).toContainEqual([null, 'pause button clicked'])
    expect(button(w, 'Pause').exists()).toBe(false)
    expect(button(w, 'Resume').text()).toContain('RESUME')
    expect(w.findComponent(DownloadsView).props('paused')).toBe(true)

    await button(w, 'Resume').trigger('click')
    await settle()
    expect(host.callsOf('resume_downloads')).toHaveLength(1)
    expect(host.logLines()).toContainEqual([null, 'resume button clicked'])
    // Pausing emptied the host's queue: the unfinished libraries go back.
    expect(host.callsOf('resume_pending_downloads')).toEqual([{ userId: 42 }])
    expect(button(w, 'Pause').exists()).toBe(true)
    expect(w.emitted('pause-changed')).toEqual([[true], [false]])
  })

  it('turns the pressed RESUME into PAUSE, focused, while the resumed libraries are queued again and taken up', async () => {
    // Pausing emptied the host's queue: right after RESUME nothing is in
    // progress until the unfinished libraries are queued again.
    const queue = { inProgress: false, paused: true }
    const host = hostWithQueue(queue, { resume_pending_downloads: () => new Promise(() => {}) })
    const w = await mountShell()
    const resume = button(w, 'Resume')
    ;(resume.element as HTMLElement).focus()
    await resume.trigger('click')
    await settle()
    expect(document.activeElement).toBe(resume.element)
    expect(resume.text()).toContain('PAUSE')
    // Queued again: not yet in progress (only a library being worked on
    // counts), the button stays.
    host.emit('download://library-status', { prodNum: 1, status: '', displayMessage: '', counters: {} })
    await settle()
    expect(document.activeElement).toBe(resume.element)
    queue.inProgress = true
    host.emit('download://library-status', { prodNum: 1, status: 'DOWNLOADING', displayMessage: '', counters: {} })
    await settle()
    expect(document.activeElement).toBe(button(w, 'Pause').element)
    expect(w.emitted('pause-changed')).toEqual([[true], [false]])
  })

  it('takes a press of PAUSE while the resumed libraries are still being taken up', async () => {
    const queue = { inProgress: false, paused: true }
    const host = hostWithQueue(queue, { resume_pending_downloads: () => new Promise(() => {}) })
    const w = await mountShell()
    await button(w, 'Resume').trigger('click')
    await settle()
    queue.paused = false
    await button(w, 'Pause').trigger('click')
    await settle()
    expect(host.callsOf('pause_downloads')).toHaveLength(1)
    expect(button(w, 'Resume').text()).toContain('RESUME')
  })

  it('keeps RESUME as PAUSE, focused, while a resumed library is slow to start, and not when none was queued', async () => {
    const queue = { inProgress: false, paused: true }
    let answerQueued: (products: number[]) => void = () => {}
    const host = hostWithQueue(queue, {
      resume_pending_downloads: () => new Promise((resolve) => (answerQueued = resolve)),
    })
    const w = await mountShell()
    const control = button(w, 'Resume')
    ;(control.element as HTMLElement).focus()
    vi.useFakeTimers()
    try {
      await control.trigger('click')
      host.emit('download://library-status', { prodNum: 1, status: '', displayMessage: '', counters: {} })
      answerQueued([1])
      // A busy machine: seconds go by before the runner takes it up.
      await vi.advanceTimersByTimeAsync(5000)
      expect(document.activeElement).toBe(control.element)
      expect(control.text()).toContain('PAUSE')
      queue.inProgress = true
      host.emit('download://library-status', { prodNum: 1, status: 'DOWNLOADING', displayMessage: '', counters: {} })
      await vi.advanceTimersByTimeAsync(0)
      expect(document.activeElement).toBe(button(w, 'Pause').element)

      // Paused again; this time the host finds nothing to queue again.
      await button(w, 'Pause').trigger('click')
      await vi.advanceTimersByTimeAsync(0)
      queue.inProgress = false
      await button(w, 'Resume').trigger('click')
      answerQueued([])
      await vi.advanceTimersByTimeAsync(0)
    } finally {
      vi.useRealTimers()
    }
    await settle()
    expect(button(w, 'Pause').exists()).toBe(false)
    expect(button(w, 'Resume').exists()).toBe(false)
    expect(document.activeElement).toBe(button(w, 'MY COLLECTION').element)
  })

  it('keeps the button, focused, when a PAUSE pressed during a RESUME is answered late', async () => {
    const queue = { inProgress: false, paused: true }
    const host = hostWithQueue(queue, { resume_pending_downloads: () => new Promise(() => {}) })
    const w = await mountShell()
    const control = button(w, 'Resume')
    ;(control.element as HTMLElement).focus()
    await control.trigger('click')
    await settle()
    let answerPause: () => void = () => {}
    host.reply(
      'pause_downloads',
      () =>
        new Promise((resolve) => {
          answerPause = () => {
            queue.paused = true
            resolve(null)
          }
        }),
    )
    await control.trigger('click')
    // A status event wakes the RESUME that still waits for its libraries,
    // while the host has not answered PAUSE yet.
    host.emit('download://library-status', { prodNum: 1, status: '', displayMessage: '', counters: {} })
    await settle()
    expect(document.activeElement).toBe(control.element)
    answerPause()
    await settle()
    expect(document.activeElement).toBe(control.element)
    expect(control.text()).toContain('RESUME')
  })

  it('logs failures of pause, resume and the queueing again, and stays usable', async () => {
    const queue = { inProgress: true, paused: false }
    const host = hostWithQueue(queue, { pause_downloads: reject('no queue') })
    const w = await mountShell()
    await button(w, 'Pause').trigger('click')
    await settle()
    expect(host.logLines()).toContainEqual(['DOWNLOAD ERROR', 'cannot pause the downloads: no queue'])
    expect(button(w, 'Pause').exists()).toBe(true)
    expect(w.emitted('pause-changed')).toBeUndefined()

    // Paused elsewhere; RESUME works but queueing again fails: logged, and
    // no unhandled rejection is left behind (the run would fail).
    queue.paused = true
    host.reply('resume_pending_downloads', reject('database locked'))
    host.emit('download://library-status', { prodNum: 1, status: 'DOWNLOADING' })
    await settle()
    await button(w, 'Resume').trigger('click')
    await settle()
    expect(host.logLines()).toContainEqual(['DOWNLOAD ERROR', 'cannot continue the downloads: database locked'])

    host.reply('resume_downloads', reject('gone'))
    queue.paused = true
    host.emit('download://library-status', { prodNum: 1, status: 'FAILED' })
    await settle()
    await button(w, 'Resume').trigger('click')
    await settle()
    expect(host.logLines()).toContainEqual(['DOWNLOAD ERROR', 'cannot resume the downloads: gone'])
    expect(button(w, 'Resume').exists()).toBe(true)
  })

  it('reads the controls when a library changes status, once per burst', async () => {
    const queue = { inProgress: false, paused: false }
    const host = hostWithQueue(queue)
    const w = await mountShell()
    const reads = () => host.callsOf('downloads_in_progress').length
    expect(reads()).toBe(1)

    queue.inProgress = true
    host.emit('download://library-status', { prodNum: 7, status: '' })
    await settle()
    expect(reads()).toBe(2)
    expect(button(w, 'Pause').exists()).toBe(true)
    // The same status again, or an id that is not a safe integer: nothing.
    host.emit('download://library-status', { prodNum: 7, status: '' })
    host.emit('download://library-status', { prodNum: 2 ** 53, status: 'DOWNLOADING' })
    host.emit('download://library-status', { prodNum: '7.5', status: 'DOWNLOADING' })
    await settle()
    expect(reads()).toBe(2)

    // A burst of changes costs at most two more reads.
    for (let i = 0; i < 500; i++) host.emit('download://library-status', { prodNum: 100 + i, status: 'DOWNLOADING' })
    await settle()
    expect(reads()).toBe(4)
  })

  it('keeps PAUSE pressed when an older read answers after it', async () => {
    const queue = { inProgress: true, paused: false }
    let answer: (v: boolean) => void = () => {}
    const host = hostWithQueue(queue)
    const w = await mountShell()
    // A read is under way (started by a status event) and answers late,
    // with what the queue was before PAUSE.
    host.reply('downloads_in_progress', () => new Promise((resolve) => (answer = resolve)))
    host.emit('download://library-status', { prodNum: 3, status: 'DOWNLOADING' })
    await settle()
    host.reply('downloads_in_progress', () => queue.inProgress)
    await button(w, 'Pause').trigger('click')
    await settle()
    answer(true)
    await settle()
    expect(button(w, 'Resume').exists()).toBe(true)
    expect(w.emitted('pause-changed')).toEqual([[true]])
  })

  it('logs controls it cannot read', async () => {
    const host = hostWithQueue(undefined, { downloads_paused: reject('no state') })
    await mountShell()
    expect(host.logLines()).toContainEqual([null, 'cannot read the download controls: no state'])
  })

  it('signs out, also when the remembered login cannot be cleared', async () => {
    const host = hostWithQueue()
    let w = await mountShell()
    await w.findAll('a').find((a) => a.text() === 'Logout')!.trigger('click')
    await settle()
    expect(host.callsOf('db_set_meta')).toContainEqual({ metaKey: 'login_rememberme', metaValue: '0' })
    expect(w.emitted('signed-out')).toHaveLength(1)
    w.unmount()

    host.reply('db_set_meta', reject('read-only database'))
    w = await mountShell()
    await w.findAll('a').find((a) => a.text() === 'Logout')!.trigger('click')
    await settle()
    expect(host.logLines()).toContainEqual([null, 'signout could not clear the remembered login: read-only database'])
    expect(w.emitted('signed-out')).toHaveLength(1)
  })

  it('opens the loyalty page and the support site from their configured addresses', async () => {
    const host = hostWithQueue()
    const w = await mountShell()
    await w.findAll('a').find((a) => a.text() === 'Points')!.trigger('click')
    await w.find('.support-button').trigger('click')
    await settle()
    expect(host.callsOf('open_url')).toEqual([{ url: loyaltyPointsUrl }, { url: supportUrl }])
    expect(loyaltyPointsUrl.endsWith('/loyalty.php')).toBe(true)
  })

  it('switches tabs, keeps both views, and moves the ink bar under the selected tab', async () => {
    hostWithQueue()
    const w = await mountShell()
    const collection = w.findComponent(CollectionView)
    const downloads = w.findComponent(DownloadsView)
    expect(collection.props()).toMatchObject({ active: true, userId: 42, librariesSaved: 0, auth: session.auth })
    expect(downloads.props()).toMatchObject({ active: false, userId: 42, paused: false })

    // The bar is 150 wide at x=6, the tabs 75 each.
    const rect = (left: number, width: number) => () => ({ left, width, top: 0, height: 60, right: left + width, bottom: 60 }) as DOMRect
    w.find('.tab-bar').element.getBoundingClientRect = rect(6, 150)
    button(w, 'MY COLLECTION').element.getBoundingClientRect = rect(6, 75)
    button(w, 'Downloads').element.getBoundingClientRect = rect(81, 75)

    await button(w, 'Downloads').trigger('click')
    await settle()
    expect(downloads.props('active')).toBe(true)
    expect(collection.props('active')).toBe(false)
    expect((collection.element.parentElement as HTMLElement).style.display).toBe('none')
    expect(w.find('.ink-bar').attributes('style')).toContain('translateX(50%) scaleX(0.5)')

    // The collection asks for the downloads tab after queueing.
    await button(w, 'MY COLLECTION').trigger('click')
    await settle()
    expect(w.find('.ink-bar').attributes('style')).toContain('translateX(0%) scaleX(0.5)')
    collection.vm.$emit('open-downloads')
    await settle()
    expect(button(w, 'Downloads').attributes('aria-selected')).toBe('true')

    // A bar without width (hidden) leaves the ink where it was.
    w.find('.tab-bar').element.getBoundingClientRect = rect(0, 0)
    await button(w, 'MY COLLECTION').trigger('click')
    await settle()
    expect(w.find('.ink-bar').attributes('style')).toContain('translateX(50%) scaleX(0.5)')
  })

  it('moves between the tabs by the tab pattern\'s keys; Tab stops at the selected one only', async () => {
    hostWithQueue()
    const w = await mountShell()
    const stops = () => [button(w, 'MY COLLECTION'), button(w, 'Downloads')].map((tab) => tab.attributes('tabindex'))
    const selected = () => w.find('[role=tab][aria-selected=true]').attributes('aria-label')
    expect(stops()).toEqual(['0', '-1'])
    ;(button(w, 'MY COLLECTION').element as HTMLElement).focus()
    // [key, the tab selected and focused after it]
    const walk: [string, string][] = [
      ['ArrowRight', 'Downloads'],
      ['ArrowRight', 'MY COLLECTION'],
      ['ArrowLeft', 'Downloads'],
      ['Home', 'MY COLLECTION'],
      ['End', 'Downloads'],
      ['ArrowUp', 'MY COLLECTION'],
      ['ArrowDown', 'Downloads'],
    ]
    for (const [key, tab] of walk) {
      await w.find('[role=tablist]').trigger('keydown', { key })
      await settle()
      expect([key, selected(), document.activeElement?.getAttribute('aria-label')]).toEqual([key, tab, tab])
    }
    expect(stops()).toEqual(['-1', '0'])
    expect(w.find('#panel-downloads').attributes('aria-labelledby')).toBe('tab-downloads')
    // Other keys are left alone.
    await w.find('[role=tablist]').trigger('keydown', { key: 'a' })
    expect(selected()).toBe('Downloads')
  })

  it('passes on a library removed from the downloads', async () => {
    const host = hostWithQueue()
    const w = await mountShell()
    const before = host.callsOf('downloads_in_progress').length
    w.findComponent(DownloadsView).vm.$emit('removed', 9)
    await settle()
    expect(w.emitted('library-removed')).toEqual([[9]])
    expect(host.callsOf('downloads_in_progress').length).toBe(before + 1)
  })

  it('opens and closes the preferences by the gear', async () => {
    hostWithQueue()
    const w = await mountShell()
    const pane = w.findComponent(PreferencesPane)
    expect(pane.props('display')).toBe(false)
    await button(w, 'Preferences').trigger('click')
    expect(pane.props('display')).toBe(true)
    pane.vm.$emit('close')
    await settle()
    expect(pane.props('display')).toBe(false)
  })

  it('blocks the screen with the focused unauthorized dialog once the session is rejected', async () => {
    hostWithQueue()
    const w = await mountShell()
    expect(w.text()).not.toContain('Unauthorized Access')
    unauthorizedFlag.value = true
    await settle()
    const dialog = document.querySelector<HTMLElement>('[role="alertdialog"]')!
    expect(dialog.textContent).toContain('Unauthorized Access')
    expect(dialog.textContent).toContain("We couldn't verify the user identity.")
    expect(dialog.textContent).toContain(`Please open a support ticket at ${supportHost}.`)
    expect(document.activeElement).toBe(dialog)
    // Raised before the main screen exists: it shows at once.
    w.unmount()
    const again = await mountShell()
    expect(again.text()).toContain('Unauthorized Access')
  })
})
