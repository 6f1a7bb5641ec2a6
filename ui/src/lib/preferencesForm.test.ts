import { describe, expect, it, vi } from 'vitest'
import type { Preferences } from '../host/types'
import { emptyPreferences, readPreferences, readServers, submitPreferences } from './preferencesForm'

const fields: Preferences = {
  downloadServer: 'reg-apac-tokyo',
  downloadLocation: '  /Volumes/Samples ',
  shouldDeleteRar: true,
  downloadManualOnly: false,
  sortingOrder: 'letter',
}

describe('submitPreferences', () => {
  // [case, downloads_in_progress reply, fields read, set_preferences reply, outcome, stored, log lines]
  const cases: [string, () => Promise<unknown>, boolean, () => Promise<unknown>, string, boolean, string[]][] = [
    ['downloads idle: stored', () => Promise.resolve(false), true, () => Promise.resolve(null), 'stored', true, []],
    ['downloads running: refused', () => Promise.resolve(true), true, () => Promise.resolve(null), 'refused', false, []],
    ['odd answer counts as running', () => Promise.resolve('false'), true, () => Promise.resolve(null), 'refused', false, []],
    [
      'state unreadable: storing allowed',
      () => Promise.reject('queue gone'),
      true,
      () => Promise.resolve(null),
      'stored',
      true,
      ['cannot read the download state: queue gone'],
    ],
    [
      'store fails',
      () => Promise.resolve(false),
      true,
      () => Promise.reject('database error: disk I/O error'),
      'store-failed',
      true,
      ['cannot store the preferences: database error: disk I/O error'],
    ],
    [
      'never read: nothing stored',
      () => Promise.resolve(false),
      false,
      () => Promise.resolve(null),
      'not-read',
      false,
      ['cannot store the preferences: they could not be read'],
    ],
  ]

  it.each(cases)('%s', async (_name, inProgress, read, store, outcome, stored, lines) => {
    const setPreferences = vi.fn((_preferences: Preferences) => store())
    const log = vi.fn()
    await expect(
      submitPreferences({ ...fields }, read, { downloadsInProgress: inProgress, setPreferences, log }),
    ).resolves.toBe(outcome)
    if (stored) {
      // Exactly the five keys, untrimmed, with the sort order as read.
      expect(setPreferences.mock.calls).toEqual([[fields]])
      expect(Object.keys(setPreferences.mock.calls[0][0])).toEqual([
        'downloadServer',
        'downloadLocation',
        'shouldDeleteRar',
        'downloadManualOnly',
        'sortingOrder',
      ])
    } else {
      expect(setPreferences).not.toHaveBeenCalled()
    }
    expect(log.mock.calls).toEqual(lines.map((line) => ['PREFERENCE ERROR', line]))
  })
})

describe('reading the answers', () => {
  it('keeps a field whose value is missing or of the wrong type', () => {
    const current = { ...fields }
    expect(
      readPreferences(
        { downloadServer: 'reg-us-east', downloadLocation: 7, shouldDeleteRar: 'true', downloadManualOnly: true },
        current,
      ),
    ).toEqual({ ...fields, downloadServer: 'reg-us-east', downloadManualOnly: true })
    expect(() => readPreferences([1, 2], emptyPreferences())).toThrow('the preferences answer is not an object')
    expect(() => readPreferences(null, emptyPreferences())).toThrow()
  })

  it('takes only well-formed servers', () => {
    expect(
      readServers([{ id: 'reg-us-east', label: 'US Standard' }, { id: 3, label: 'x' }, null, { id: 'a', label: 'A', x: 1 }]),
    ).toEqual([
      { id: 'reg-us-east', label: 'US Standard' },
      { id: 'a', label: 'A' },
    ])
    expect(() => readServers({})).toThrow('the server list is not an array')
  })
})
