import { mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { agreementAccepted } from '../lib/agreement'
import { clearPage, installFakeHost, settle, type FakeHost } from '../testing/fakeHost'
import EulaDialog from './EulaDialog.vue'

type Args = Record<string, unknown>

const DIGEST = 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad' // of "abc"

let wrapper: VueWrapper | null = null

function hostWith(stored: string | null): { host: FakeHost; meta: { value: string | null } } {
  const meta = { value: stored }
  const host = installFakeHost({
    read_eula: 'abc',
    db_get_meta: () => (meta.value === null ? null : { meta_key: 'eula_accepted', meta_value: meta.value }),
    db_set_meta: ({ metaValue }: Args) => {
      meta.value = metaValue as string
      return null
    },
  })
  current = host
  return { host, meta }
}
let current: FakeHost | null = null

async function mountDialog(): Promise<VueWrapper> {
  wrapper = mount(EulaDialog, { attachTo: document.body })
  // Hashing the text takes its own time; the stored acceptance is read
  // after it on every path.
  await vi.waitUntil(() => current!.callsOf('db_get_meta').length > 0, { timeout: 30000 })
  await settle(10)
  return wrapper
}

const button = (w: VueWrapper, text: string) => w.findAll('button').find((b) => b.text() === text)!

beforeEach(() => {
  agreementAccepted.value = false
})
afterEach(() => {
  wrapper = clearPage(wrapper)
})

describe('EulaDialog', () => {
  it('stays hidden and lets the page go on when this wording was accepted', async () => {
    hostWith(`{"${DIGEST}":true}`)
    const w = await mountDialog()
    expect(w.find('[role="dialog"]').exists()).toBe(false)
    expect(agreementAccepted.value).toBe(true)
  })

  it('shows the agreement with its heading focused until "I Agree"', async () => {
    const { host, meta } = hostWith('{"earlier":true}')
    const w = await mountDialog()
    const dialog = w.find('[role="dialog"]')
    expect(dialog.exists()).toBe(true)
    expect(agreementAccepted.value).toBe(false)
    const heading = w.find('h1')
    expect(heading.element.textContent).toBe(' Velmora End User License Agreement ')
    expect(document.activeElement).toBe(heading.element)
    expect((w.find('textarea').element as HTMLTextAreaElement).value).toBe('abc')
    expect(w.find('textarea').attributes('readonly')).toBeDefined()

    await button(w, 'I Agree').trigger('click')
    await settle()
    expect(w.find('[role="dialog"]').exists()).toBe(false)
    expect(agreementAccepted.value).toBe(true)
    expect(meta.value).toBe(`{"earlier":true,"${DIGEST}":true}`)
    expect(host.logLines()).toEqual([])
  })

  it('asks again at every start when the text cannot be read, storing nothing', async () => {
    const { host, meta } = hostWith(null)
    host.reply('read_eula', () => {
      throw 'cannot read resources'
    })
    const w = await mountDialog()
    expect(w.find('[role="dialog"]').exists()).toBe(true)
    await button(w, 'I Agree').trigger('click')
    await settle()
    expect(meta.value).toBeNull()
    expect(agreementAccepted.value).toBe(true)
    expect(host.logLines()).toEqual([['EULA ERROR', 'cannot read the agreement: cannot read resources']])
  })

  it('"Don\'t Agree" closes the window and stays up', async () => {
    const { host } = hostWith(null)
    const w = await mountDialog()
    await button(w, "Don't Agree").trigger('click')
    await settle()
    expect(host.window.close).toBe(1)
    expect(w.find('[role="dialog"]').exists()).toBe(true)
    expect(agreementAccepted.value).toBe(false)
    expect(w.find('.eula-message').exists()).toBe(false)
  })

  it('says so when the window cannot be closed', async () => {
    const { host } = hostWith(null)
    ;(window.velmora as { window: { close: () => void } }).window.close = () => {
      throw new Error('no window')
    }
    const w = await mountDialog()
    await button(w, "Don't Agree").trigger('click')
    await settle()
    expect(w.find('.eula-message').element.textContent).toBe(
      ' The app could not be closed. Use the close button in the title bar to quit. ',
    )
    expect(host.logLines()).toEqual([['WINDOW ERROR', 'cannot close the window: no window']])
    expect(w.find('[role="dialog"]').exists()).toBe(true)
  })

  it('keeps Tab inside and Escape to itself', async () => {
    hostWith(null)
    const outside = document.createElement('button')
    document.body.prepend(outside)
    const w = await mountDialog()
    const disagree = button(w, "Don't Agree").element as HTMLElement
    disagree.focus()
    await w.find('[role="dialog"]').trigger('keydown', { key: 'Tab' })
    expect(document.activeElement).toBe(w.find('textarea').element)
    ;(w.find('h1').element as HTMLElement).focus()
    await w.find('[role="dialog"]').trigger('keydown', { key: 'Tab', shiftKey: true })
    expect(document.activeElement).toBe(disagree)

    let seenBelow = false
    const below = (e: KeyboardEvent) => {
      if (!e.defaultPrevented) seenBelow = true
    }
    window.addEventListener('keydown', below)
    disagree.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
    window.removeEventListener('keydown', below)
    expect(seenBelow).toBe(false)
    expect(w.find('[role="dialog"]').exists()).toBe(true)
  })
})
