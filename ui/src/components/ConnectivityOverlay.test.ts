import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import ConnectivityOverlay from './ConnectivityOverlay.vue'
import { clearPage, installFakeHost, reject, settle, type FakeHost } from '../testing/fakeHost'
import { supportUrl } from '../lib/config'

// Only the interval is faked: promise settling still runs on real timeouts.
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
})

let wrapper: VueWrapper | null = null
afterEach(() => {
  wrapper = clearPage(wrapper)
  vi.useRealTimers()
})

// A host whose online check answers from `answers` (true, false, or a
// rejection); the download activity comes from `activity`.
function hostWith(answers: unknown[], activity = { inProgress: false, paused: false }): FakeHost {
  return installFakeHost({
    downloads_in_progress: () => activity.inProgress,
    downloads_paused: () => activity.paused,
    api_is_online: () => (answers.length ? answers.shift() : true),
  })
}

async function mountOverlay(blocked: boolean) {
  wrapper = mount(ConnectivityOverlay, { props: { blocked }, attachTo: document.body })
  await settle()
  return wrapper
}

async function tick(times = 1) {
  for (let i = 0; i < times; i++) {
    vi.advanceTimersByTime(5000)
    await settle()
  }
}

const overlayShown = () => document.querySelector('.connection-lost') !== null
const bannerShown = () => document.querySelector('[role="alert"]') !== null

describe('ConnectivityOverlay', () => {
  it('covers the login screen after three failed checks in a row, and shows the banner once signed in', async () => {
    const host = hostWith([false, false, false])
    const w = await mountOverlay(true) // first check at once
    await tick(1)
    expect(overlayShown()).toBe(false)
    await tick(1)
    expect(overlayShown()).toBe(true)
    expect(w.text()).toContain('Connection Lost')
    expect(w.text()).toContain('We are unable to connect to our services.')
    expect(w.text()).toContain('Please check your connection')
    expect(w.text()).toContain('Contact Velmora Support if your connection is ok and this message still appears.')
    expect(host.callsOf('api_is_online')).toHaveLength(3)

    // Signing in shows the same warning as the banner, without a new count;
    // the banner takes the keyboard focus.
    await w.setProps({ blocked: false })
    await settle()
    expect(overlayShown()).toBe(false)
    const banner = document.querySelector<HTMLElement>('[role="alert"]')!
    expect(banner.textContent).toContain("We can't reach our services right now; we'll keep trying.")
    expect(document.activeElement).toBe(banner)

    // The support link opens the configured address.
    const link = Array.from(banner.querySelectorAll('a')).find((a) => a.textContent === 'Velmora Support')!
    link.click()
    await settle()
    expect(host.callsOf('open_url')).toEqual([{ url: supportUrl }])

    // The next successful check removes it.
    await tick(1)
    expect(bannerShown()).toBe(false)
  })

  it('starts counting again after a successful check', async () => {
    hostWith([false, false, true, false, false, false])
    await mountOverlay(false)
    await tick(4) // five checks: F F T F F
    expect(bannerShown()).toBe(false)
    await tick(1)
    expect(bannerShown()).toBe(true)
  })

  it('skips a tick while the previous check is still waiting', async () => {
    let answer: (online: boolean) => void = () => {}
    const host = installFakeHost({
      downloads_in_progress: false,
      downloads_paused: false,
      api_is_online: () => new Promise((resolve) => (answer = resolve)),
    })
    await mountOverlay(false)
    await tick(3)
    expect(host.callsOf('api_is_online')).toHaveLength(1)
    expect(host.callsOf('downloads_in_progress')).toHaveLength(1)
    answer(false)
    await settle()
    await tick(1)
    expect(host.callsOf('api_is_online')).toHaveLength(2)
  })

  it('asks nothing of the store while downloads run, and lowers the warning', async () => {
    const activity = { inProgress: false, paused: false }
    const host = hostWith([false, false, false, false], activity)
    await mountOverlay(false)
    await tick(2)
    expect(bannerShown()).toBe(true)
    activity.inProgress = true
    await tick(2)
    expect(bannerShown()).toBe(false)
    expect(host.callsOf('api_is_online')).toHaveLength(3)
    // Paused downloads do not count as running: the checks go on, from zero.
    activity.paused = true
    await tick(2)
    expect(host.callsOf('api_is_online')).toHaveLength(5)
    expect(bannerShown()).toBe(false)
  })

  it('logs a failed check and leaves the count as it was', async () => {
    const host = hostWith([false, false, reject('no runtime'), false])
    await mountOverlay(false)
    await tick(2)
    expect(bannerShown()).toBe(false)
    expect(host.logLines()).toContainEqual(['CONNECTIVITY ERROR', 'cannot check whether our domain answers: no runtime'])
    await tick(1)
    expect(bannerShown()).toBe(true)
  })

  it('logs an unreadable download activity and checks as if none ran', async () => {
    const host = installFakeHost({
      downloads_in_progress: reject('queue gone'),
      downloads_paused: false,
      api_is_online: false,
    })
    await mountOverlay(false)
    await tick(2)
    expect(host.logLines()).toContainEqual([null, 'cannot read the download activity: queue gone'])
    expect(host.callsOf('api_is_online')).toHaveLength(3)
    expect(bannerShown()).toBe(true)
  })

  it('stops checking when unmounted', async () => {
    const host = hostWith([])
    const w = await mountOverlay(true)
    w.unmount()
    wrapper = null
    await tick(3)
    expect(host.callsOf('api_is_online')).toHaveLength(1)
  })
})
