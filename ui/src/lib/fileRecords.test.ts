import { afterEach, describe, expect, it } from 'vitest'
import { installFakeHost, reject, removeFakeHost, settle } from '../testing/fakeHost'
import type { FileRecord } from '../host/types'
import { listDownloadFiles, listUpdateFiles, parseFileRecord, queueFiles } from './fileRecords'
import { onQueued } from './queueSignals'

afterEach(removeFakeHost)

const auth = { secret: 's3cret', userId: 7 }

const full: FileRecord = {
  file_id: 'f1',
  file_title: 'Strings.part1.rar',
  filesize: 1024,
  download_url: 'https://dl.example/f1?t=1',
  md5_checksum: 'aa',
  sha256_checksum: 'bb',
  first_file: 1,
  product_id: 101,
  type: 'rar',
}

describe('parseFileRecord', () => {
  it.each<[string, unknown, Partial<FileRecord> | null]>([
    ['a complete element', { ...full }, {}],
    ['not an object', 'f1', null],
    ['an array', ['f1'], null],
    ['null', null, null],
    ['no file_id', { ...full, file_id: undefined }, null],
    ['an empty file_id', { ...full, file_id: '' }, null],
    ['a numeric file_id', { ...full, file_id: 5 }, null],
    ['file_size instead of filesize', { ...full, filesize: undefined, file_size: 77 }, { filesize: 77 }],
    ['filesize null and file_size', { ...full, filesize: null, file_size: '88' }, { filesize: 88 }],
    ['a size as text', { ...full, filesize: ' 12 ' }, { filesize: 12 }],
    ['a size of 0', { ...full, filesize: 0 }, { filesize: 0 }],
    ['a negative size', { ...full, filesize: -5 }, { filesize: null }],
    ['a size above 2^53', { ...full, filesize: 2 ** 60 }, { filesize: null }],
    ['a fractional size', { ...full, filesize: 3.5 }, { filesize: null }],
    ['a size that is not a number', { ...full, filesize: 'big' }, { filesize: null }],
    ['a size that is an object', { ...full, filesize: { n: 1 } }, { filesize: null }],
    ['no first_file', { ...full, first_file: undefined }, { first_file: null }],
    ['first_file as text', { ...full, first_file: '0' }, { first_file: 0 }],
    ['first_file true', { ...full, first_file: true }, { first_file: null }],
    ['empty texts', { ...full, file_title: '', download_url: '', md5_checksum: '', sha256_checksum: '', type: '' },
      { file_title: null, download_url: null, md5_checksum: null, sha256_checksum: null, type: null }],
    ['texts of the wrong type', { ...full, file_title: 12, type: ['rar'] }, { file_title: null, type: null }],
    ['markup in the title', { ...full, file_title: '<img src=x onerror=alert(1)>' },
      { file_title: '<img src=x onerror=alert(1)>' }],
    ['no product_id', { ...full, product_id: undefined }, { product_id: 55 }],
    ['prod_num instead of product_id', { ...full, product_id: null, prod_num: '102' }, { product_id: 102 }],
    ['a product_id beyond safe integers', { ...full, product_id: 2 ** 60 }, { product_id: 55 }],
  ])('%s', (_, element, changes) => {
    const parsed = parseFileRecord(element, 55)
    if (changes === null) expect(parsed).toBeNull()
    else expect(parsed).toEqual({ ...full, ...changes })
  })

  it('names the fields it left out', () => {
    const notes: string[] = []
    parseFileRecord({ ...full, filesize: -1, first_file: 'x' }, 55, notes)
    expect(notes).toEqual(['size -1 is negative', 'first_file "x" is not a usable whole number'])
  })
})

describe('the store file lists', () => {
  it('reads file_locations, drops unusable elements and logs them', async () => {
    const host = installFakeHost({
      api_get_download_files: {
        file_locations: [{ ...full }, { file_title: 'no id' }, { ...full, file_id: 'f2', product_id: 999 }, 42],
      },
    })
    const records = await listDownloadFiles(auth, 'DLC-101', 101, 'reg-eu')
    expect(records.map((r) => r.file_id)).toEqual(['f1'])
    expect(host.callsOf('api_get_download_files')).toEqual([
      { auth, downloadCode: 'DLC-101', preferredServer: 'reg-eu' },
    ])
    await settle()
    const lines = host.logLines()
    expect(lines).toHaveLength(3)
    expect(lines.every(([level]) => level === 'LIBRARY ERROR')).toBe(true)
    expect(lines.map(([, m]) => m).join('\n')).not.toContain('s3cret')
  })

  it.each([
    ['a reply without the array', { error: 'Unknown download code.' }, "service.php reply has no 'file_locations' array"],
    ['an array reply', [], 'shipvault reply is not a JSON object'],
    ['file_locations not an array', { file_locations: {} }, "service.php reply has no 'file_locations' array"],
  ])('fails on %s', async (_, reply, message) => {
    installFakeHost({ api_get_download_files: reply })
    await expect(listDownloadFiles(auth, 'DLC', 1, '')).rejects.toThrow(message)
  })

  it('reads updates of an update list', async () => {
    const host = installFakeHost({ api_get_update_files: { updates: [{ ...full, type: 'update' }] } })
    await expect(listUpdateFiles(auth, 101)).resolves.toEqual([{ ...full, type: 'update' }])
    expect(host.callsOf('api_get_update_files')).toEqual([{ auth, prodNum: 101 }])
    installFakeHost({ api_get_update_files: { files: [] } })
    await expect(listUpdateFiles(auth, 101)).rejects.toThrow("update.php reply has no 'updates' array")
  })
})

describe('queueFiles', () => {
  it('brings the rows in line with the list first, then queues the library without waiting for it', async () => {
    let finishDownload: (v: unknown) => void = () => {}
    const host = installFakeHost({
      refresh_library_files: { fetch: ['f1'], kept: [], dropped: [] },
      download_library: () => new Promise((resolve) => (finishDownload = resolve)),
    })
    const announced: number[] = []
    const stop = onQueued((p) => announced.push(p))
    await queueFiles(7, 101, [full], 'UPDATING')
    stop()
    expect(host.calls.map((c) => c.command)).toEqual(['refresh_library_files', 'download_library'])
    expect(host.calls[0].args).toEqual({ userId: 7, prodNum: 101, files: [full], libStatus: 'UPDATING', complete: true })
    expect(host.calls[1].args).toEqual({ prodNum: 101 })
    expect(announced).toEqual([101])
    finishDownload(null)
  })

  it('does not queue when the files cannot be stored', async () => {
    const host = installFakeHost({ refresh_library_files: reject('database error: disk full'), download_library: null })
    await expect(queueFiles(7, 101, [full], 'DOWNLOADING')).rejects.toBe('database error: disk full')
    expect(host.callsOf('download_library')).toEqual([])
  })

  it('queues nothing for an empty list', async () => {
    const host = installFakeHost({ refresh_library_files: null, download_library: null })
    await expect(queueFiles(7, 101, [], 'DOWNLOADING')).rejects.toThrow('there are no files to queue')
    expect(host.calls).toEqual([])
  })

  it('logs a later failure of the queue and reports it', async () => {
    const host = installFakeHost({ refresh_library_files: null, download_library: reject('no files are queued for prod_num 101') })
    const refused: unknown[] = []
    await queueFiles(7, 101, [full], 'DOWNLOADING', (f) => refused.push(f))
    await settle()
    expect(host.logLines()).toEqual([['DOWNLOAD ERROR', 'cannot download 101: no files are queued for prod_num 101']])
    expect(refused).toEqual(['no files are queued for prod_num 101'])
  })
})
