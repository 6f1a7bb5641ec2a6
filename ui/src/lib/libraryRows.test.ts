import { describe, expect, it } from 'vitest'
import { hasUpdate, keepUnchangedRows, readLibraryRow, readLibraryRows, type LibraryView } from './libraryRows'

const row = (fields: Record<string, unknown>) => readLibraryRow({ prod_num: 1, ...fields }) as LibraryView

describe('the update offer', () => {
  it.each([
    [{ version_installed: '1.0', version_latest: '1.1' }, true],
    [{ version_installed: '1.0', version_latest: null }, true],
    [{ version_installed: '1.0', version_latest: '1.0' }, false],
    [{ version_installed: '', version_latest: '1.1' }, false],
    [{ version_installed: null, version_latest: '1.1' }, false],
    [{ version_latest: '1.1' }, false],
  ])('%j offers an update: %s', (fields, offered) => {
    expect(hasUpdate(row(fields))).toBe(offered)
  })
})

describe('reading library rows', () => {
  it('shows what can be shown and names what it skips', () => {
    const { rows, skipped } = readLibraryRows([
      { prod_num: 101, prod_name: '<b>Velvet</b>', serial_no: 5, install_location: 3, download_state: null },
      { prod_num: '102', prod_name: null },
      { prod_num: 2 ** 60, prod_name: 'too big' },
      { prod_name: 'no number' },
      'junk',
      { prod_num: 101, prod_name: 'again' },
    ])
    expect(rows.map((r) => [r.prodNum, r.name, r.serialNo, r.installLocation, r.downloadState])).toEqual([
      [101, '<b>Velvet</b>', '5', '', ''],
      [102, '', '', '', ''],
    ])
    expect(skipped).toHaveLength(4)
  })

  it('fails on a list that is not an array', () => {
    expect(() => readLibraryRows({ libs: [] })).toThrow('the library list is not an array')
  })
})

describe('keeping unchanged rows across reads', () => {
  it('keeps the earlier object of a row that reads the same, and takes every changed or new row', () => {
    const shown = [row({ prod_num: 1, prod_name: 'A' }), row({ prod_num: 2, prod_name: 'B' }), row({ prod_num: 3, prod_name: 'C' })]
    const read = [
      row({ prod_num: 3, prod_name: 'C' }),
      row({ prod_num: 2, prod_name: 'B', download_state: 'INSTALLED' }),
      row({ prod_num: 4, prod_name: 'D' }),
    ]
    const kept = keepUnchangedRows(shown, read)
    // The order and the contents are the read's; 1 is gone.
    expect(kept.map((r) => [r.prodNum, r.downloadState])).toEqual([[3, ''], [2, 'INSTALLED'], [4, '']])
    expect(kept[0]).toBe(shown[2])
    expect(kept[1]).toBe(read[1])
    expect(kept[2]).toBe(read[2])
    // Nothing changed: the shown list itself, so nothing is redrawn.
    const again = [row({ prod_num: 1, prod_name: 'A' }), row({ prod_num: 2, prod_name: 'B' }), row({ prod_num: 3, prod_name: 'C' })]
    expect(keepUnchangedRows(shown, again)).toBe(shown)
  })
})
