import { afterEach, describe, expect, it } from 'vitest'
import { installFakeHost, reject, removeFakeHost } from '../testing/fakeHost'
import { readSortOrder, sortLibraries } from './librarySort'

afterEach(removeFakeHost)

describe('readSortOrder', () => {
  it.each([
    // stored value, answer, value written back (none = nothing written)
    [{ meta_key: 'sorting_order', meta_value: 'letter' }, 'letter', undefined],
    [{ meta_key: 'sorting_order', meta_value: 'purchase' }, 'purchase', undefined],
    [{ meta_key: 'sorting_order', meta_value: 'LETTER' }, 'purchase', 'purchase'],
    [{ meta_key: 'sorting_order', meta_value: '' }, 'purchase', 'purchase'],
    [{ meta_key: 'sorting_order', meta_value: 7 }, 'purchase', 'purchase'],
    [null, 'purchase', 'purchase'],
    ['garbage', 'purchase', 'purchase'],
  ])('stored %j reads as %s', async (stored, answer, written) => {
    const host = installFakeHost({ db_get_meta: stored, db_set_meta: null })
    await expect(readSortOrder()).resolves.toBe(answer)
    expect(host.callsOf('db_get_meta')).toEqual([{ metaKey: 'sorting_order' }])
    const writes = host.callsOf('db_set_meta')
    expect(writes).toEqual(written === undefined ? [] : [{ metaKey: 'sorting_order', metaValue: written }])
  })

  it('passes a failed read on', async () => {
    installFakeHost({ db_get_meta: reject('database error: locked') })
    await expect(readSortOrder()).rejects.toBe('database error: locked')
  })
})

describe('sortLibraries', () => {
  const rows = ['banjo', 'Zither', 'accordion', '', 'Äolian', 'Banjo', 'banjo 2'].map((name, i) => ({ name, i }))

  it('sorts alphabetically by code unit, capitals first', () => {
    expect(sortLibraries(rows, 'letter').map((r) => r.name)).toEqual([
      '',
      'Banjo',
      'Zither',
      'accordion',
      'banjo',
      'banjo 2',
      'Äolian',
    ])
  })

  it('keeps the purchase order as given and never reorders the input', () => {
    const before = rows.map((r) => r.i)
    expect(sortLibraries(rows, 'purchase').map((r) => r.i)).toEqual(before)
    sortLibraries(rows, 'letter')
    expect(rows.map((r) => r.i)).toEqual(before)
  })
})
