import { describe, expect, it } from 'vitest'
import type { UpdateStatus } from '../host/types'
import { checkingStatus, checksOnOpen, readUpdateStatus, releaseNotes } from './updateStatus'

const status = (state: UpdateStatus['state'], offersRestart = false): UpdateStatus => ({
  state,
  message: 'm',
  offersRestart,
})

describe('update status', () => {
  it.each<[string, boolean, UpdateStatus | null, boolean]>([
    ['nothing yet', false, null, true],
    ['up to date', false, status({ state: 'upToDate' }), true],
    ['available', false, status({ state: 'available', version: '2.1.0', notes: '' }), true],
    ['installing (busy)', true, status({ state: 'available', version: '2.1.0', notes: '' }), false],
    ['checking (busy)', true, checkingStatus(), false],
    ['downloading', false, status({ state: 'downloading', downloaded: 5, total: null }), false],
    ['installed', false, status({ state: 'readyToRestart' }, true), false],
  ])('opening with %s checks: %s', (_name, busy, current, expected) => {
    expect(checksOnOpen(busy, current)).toBe(expected)
  })

  it('uses the one-character ellipsis while checking', () => {
    expect(checkingStatus()).toEqual({ state: { state: 'checking' }, message: 'Checking for updates\u2026', offersRestart: false })
  })

  it('reads host statuses and refuses other values', () => {
    const downloading = {
      state: { state: 'downloading', downloaded: 512, total: null },
      message: 'Downloading the update…',
      offersRestart: false,
    }
    expect(readUpdateStatus(downloading)).toEqual(downloading)
    expect(readUpdateStatus({ state: { state: 'readyToRestart' }, message: 'x', offersRestart: true })?.offersRestart).toBe(true)
    for (const bad of [null, [], 'upToDate', { state: 'upToDate', message: 'x' }, { state: { state: 'exploded' } }]) {
      expect(readUpdateStatus(bad)).toBeNull()
    }
  })

  it('shows release notes only for an available release', () => {
    expect(releaseNotes(status({ state: 'available', version: '2.1.0', notes: 'a\nb' }))).toBe('a\nb')
    expect(releaseNotes(status({ state: 'upToDate' }))).toBe('')
    expect(releaseNotes(null)).toBe('')
  })
})
