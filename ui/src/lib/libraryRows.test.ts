import { describe, expect, it } from 'vitest'
import { hasUpdate, readLibraryRow, readLibraryRows, type LibraryView } from './libraryRows'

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
