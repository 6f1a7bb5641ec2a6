import { describe, expect, it } from 'vitest'
import { DownloadList, buildEntry, namesFromRows, shownMessage, type DownloadEntry } from './downloadEntries'

const status = (prodNum: unknown, hostStatus: string, displayMessage: string, counters: unknown = {}) => ({
  prodNum,
  status: hostStatus,
  displayMessage,
  counters,
})

const names = new Map([[7, 'Grand Piano']])

describe('buildEntry', () => {
  it('reads a status event into a row', () => {
    expect(
      buildEntry(
        status(7, 'DOWNLOADING', 'downloading...', { downloaded: 10, size: 20, extractedSize: 0, uncompressedSize: 0 }),
        names,
      ),
    ).toEqual({
      prodNum: 7,
      prodName: 'Grand Piano',
      status: 'downloading',
      displayMessage: 'downloading...',
      downloaded: 10,
      size: 20,
      extractedSize: 0,
      uncompressedSize: 0,
    })
  })

  it('shows a queued library as QUEUED, whatever the message', () => {
    const entry = buildEntry(status(7, '', 'ignored'), names)
    expect(entry?.status).toBe('')
    expect(entry?.displayMessage).toBe('QUEUED')
  })

  it('takes missing or wrong counters as 0 and an unknown name as empty', () => {
    const entry = buildEntry({ prodNum: 8, status: 'FAILED', displayMessage: 42, counters: 'x' }, names)
    expect(entry).toMatchObject({ prodName: '', status: 'failed', displayMessage: '', downloaded: 0, size: 0 })
    expect(buildEntry({ prodNum: 8, status: 'INSTALLED' }, names)).toMatchObject({ downloaded: 0, uncompressedSize: 0 })
  })

  it('ignores events whose product number is not a safe whole number', () => {
    for (const prodNum of [2 ** 53, -(2 ** 53), 1.5, 'abc', null, undefined, Number.NaN, {}]) {
      expect(buildEntry(status(prodNum, '', ''), names)).toBeNull()
    }
    expect(buildEntry(null, names)).toBeNull()
    expect(buildEntry([7], names)).toBeNull()
    expect(buildEntry(status('7', '', ''), names)?.prodNum).toBe(7)
  })
})

describe('shownMessage while paused', () => {
  const entry = (displayMessage: string): DownloadEntry => ({
    prodNum: 1,
    prodName: 'A',
    status: 'downloading',
    displayMessage,
    downloaded: 0,
    size: 0,
    extractedSize: 0,
    uncompressedSize: 0,
  })
  it.each([
    ['downloading...', true, 'PAUSED'],
    ['downloading...', false, 'downloading...'],
    ['resuming download...', true, 'resuming download...'],
    ['resuming extraction...', true, 'resuming extraction...'],
    ['Downloading...', true, 'Downloading...'],
    ['downloading... ', true, 'downloading... '],
    ['verifying...', true, 'verifying...'],
    ['QUEUED', true, 'QUEUED'],
  ])('%j paused=%s shows %j', (message, paused, shown) => {
    expect(shownMessage(entry(message), paused)).toBe(shown)
  })
})

describe('namesFromRows', () => {
  it('maps product numbers to names, skipping rows it cannot read', () => {
    const map = namesFromRows([
      { prod_num: 1, prod_name: 'One' },
      { prod_num: '2', prod_name: null },
      { prod_num: 2 ** 60, prod_name: 'Too big' },
      { prod_name: 'No number' },
      'junk',
      null,
    ])
    expect([...(map ?? [])]).toEqual([
      [1, 'One'],
      [2, ''],
    ])
    expect(namesFromRows({ rows: [] })).toBeNull()
  })
})

describe('DownloadList', () => {
  it('keeps rows in order of first arrival and replaces known ones in place', () => {
    const list = new DownloadList()
    list.apply(status(1, '', ''))
    list.apply(status(2, '', ''))
    list.apply(status(1, 'DOWNLOADING', 'downloading...'))
    expect(list.entries.map((e) => [e.prodNum, e.displayMessage])).toEqual([
      [1, 'downloading...'],
      [2, 'QUEUED'],
    ])
  })

  it('announces a changed message of a known row only', () => {
    const list = new DownloadList()
    list.setNames(new Map([[1, 'Strings']]))
    list.apply(status(1, '', ''))
    expect(list.announcement).toBe('')
    list.apply(status(1, 'DOWNLOADING', 'downloading...', { downloaded: 1, size: 9 }))
    expect(list.announcement).toBe('Strings: downloading...')
    // Progress with the same message, and another product's first event,
    // leave it as it was.
    list.apply(status(1, 'DOWNLOADING', 'downloading...', { downloaded: 5, size: 9 }))
    list.apply(status(2, '', ''))
    expect(list.announcement).toBe('Strings: downloading...')
    list.apply(status(1, 'FAILED', 'checksum mismatch'))
    expect(list.announcement).toBe('Strings: checksum mismatch')
    // A library without a name is announced by its product number.
    list.apply(status(2, 'DOWNLOADING', 'downloading...'))
    expect(list.announcement).toBe('2: downloading...')
  })

  it('reports failures and products without a name', () => {
    const list = new DownloadList()
    list.setNames(new Map([[1, 'Known']]))
    expect(list.apply(status(1, 'FAILED', 'failed'))).toMatchObject({ failed: true, unknownName: false })
    expect(list.apply(status(2, 'DOWNLOADING', 'x'))).toMatchObject({ failed: false, unknownName: true })
    expect(list.apply(status(2 ** 53, '', ''))).toBeNull()
  })

  it('renames rows from new names and keeps a name the new names lack', () => {
    const list = new DownloadList()
    list.setNames(new Map([[1, 'Old']]))
    list.apply(status(1, '', ''))
    list.apply(status(2, '', ''))
    list.setNames(new Map([[2, 'Two']]))
    expect(list.entries.map((e) => e.prodName)).toEqual(['Old', 'Two'])
    list.apply(status(1, 'DOWNLOADING', 'downloading...'))
    expect(list.entries[0].prodName).toBe('Old')
    expect(list.nameOf(1)).toBe('Old')
    expect(list.nameOf(2)).toBe('Two')
    expect(list.nameOf(3)).toBe('3')
  })

  it('ignores a removed product until it is queued again', () => {
    const list = new DownloadList()
    list.apply(status(1, '', ''))
    list.apply(status(2, '', ''))
    list.apply(status(3, '', ''))
    list.remove(2)
    expect(list.entries.map((e) => e.prodNum)).toEqual([1, 3])
    expect(list.apply(status(2, 'DOWNLOADING', 'downloading...'))).toBeNull()
    expect(list.entries.map((e) => e.prodNum)).toEqual([1, 3])
    // The index still finds the rows after the removal.
    list.apply(status(3, 'DOWNLOADING', 'downloading...'))
    expect(list.entries[1]).toMatchObject({ prodNum: 3, status: 'downloading' })

    list.requeued(2)
    list.apply(status(2, '', ''))
    expect(list.entries.map((e) => [e.prodNum, e.displayMessage])).toEqual([
      [1, 'QUEUED'],
      [3, 'downloading...'],
      [2, 'QUEUED'],
    ])
  })

  it('does not hide a product queued again while its removal was under way', () => {
    const list = new DownloadList()
    list.apply(status(4, 'DOWNLOADING', 'downloading...'))
    const stamp = list.queuedStamp(4)
    list.requeued(4)
    list.remove(4, stamp)
    expect(list.isRemoved(4)).toBe(false)
    expect(list.apply(status(4, '', ''))).not.toBeNull()
    expect(list.entries).toHaveLength(1)
  })
})
