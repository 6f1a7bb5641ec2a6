// A library's file list from the store, turned into the records that
// db_upsert_files stores, and the queueing of those records.
import { apiGetDownloadFiles, apiGetUpdateFiles, downloadLibrary, logMessage, refreshLibraryFiles } from '../host/commands'
import { checkStoreReply } from '../host/store'
import type { ApiAuth, FileRecord } from '../host/types'
import { asNumber, asObject, asText, errorText } from './coercion'
import { announceQueued } from './queueSignals'

function textOrNull(value: unknown): string | null {
  const text = asText(value)
  return text === '' ? null : text
}

// A whole number the host stores as a 64-bit integer and JavaScript holds
// exactly; anything else is unknown.
function wholeOrNull(value: unknown, what: string, notes?: string[]): number | null {
  if (value === undefined || value === null) return null
  const n = asNumber(value, Number.NaN)
  if (Number.isSafeInteger(n)) return n
  notes?.push(`${what} ${JSON.stringify(value) ?? String(value)} is not a usable whole number`)
  return null
}

// One element of a store file list, or null when it names no file. Fields
// of the wrong type become null (and are named in `notes`); the product is
// the element's own, else the library's.
export function parseFileRecord(element: unknown, product: number, notes?: string[]): FileRecord | null {
  const item = asObject(element)
  if (!item) return null
  const fileId = asText(item.file_id)
  if (fileId === '') return null
  const sizeValue = item.filesize === undefined || item.filesize === null ? item.file_size : item.filesize
  let filesize = wholeOrNull(sizeValue, 'size', notes)
  if (filesize !== null && filesize < 0) {
    notes?.push(`size ${filesize} is negative`)
    filesize = null
  }
  const ownProduct = wholeOrNull(item.product_id, 'product_id', notes) ?? wholeOrNull(item.prod_num, 'prod_num', notes)
  return {
    file_id: fileId,
    file_title: textOrNull(item.file_title),
    filesize,
    download_url: textOrNull(item.download_url),
    md5_checksum: textOrNull(item.md5_checksum),
    sha256_checksum: textOrNull(item.sha256_checksum),
    first_file: wholeOrNull(item.first_file, 'first_file', notes),
    product_id: ownProduct ?? product,
    type: textOrNull(item.type),
  }
}

// The records of a reply's list for one library. Elements that name no
// file or another library are dropped and, like fields that were skipped,
// written to the support log.
function readFileList(list: unknown[], product: number): FileRecord[] {
  const records: FileRecord[] = []
  list.forEach((element, index) => {
    const notes: string[] = []
    const record = parseFileRecord(element, product, notes)
    if (record === null) {
      void logMessage('LIBRARY ERROR', `skipped file ${index + 1} of ${product}: it has no file id`)
      return
    }
    if (record.product_id !== product) {
      // Stored under another library, it would mark that one as queued.
      void logMessage('LIBRARY ERROR', `skipped file ${record.file_id} of ${product}: it belongs to ${record.product_id}`)
      return
    }
    if (notes.length > 0)
      void logMessage('LIBRARY ERROR', `file ${record.file_id} of ${product}: left out ${notes.join('; ')}`)
    records.push(record)
  })
  return records
}

export async function listDownloadFiles(
  auth: ApiAuth,
  downloadCode: string,
  product: number,
  server: string,
): Promise<FileRecord[]> {
  const reply = checkStoreReply(await apiGetDownloadFiles(auth, downloadCode, server))
  if (!Array.isArray(reply.file_locations)) throw new Error("service.php reply has no 'file_locations' array")
  return readFileList(reply.file_locations, product)
}

export async function listUpdateFiles(auth: ApiAuth, product: number): Promise<FileRecord[]> {
  const reply = checkStoreReply(await apiGetUpdateFiles(auth, product))
  if (!Array.isArray(reply.updates)) throw new Error("update.php reply has no 'updates' array")
  return readFileList(reply.updates, product)
}

// Brings the library's file rows in line with the records (waited for):
// changed and new files are marked with the status word, unchanged ones
// already on disk are kept, and, when the records are the store's whole
// list (`complete`), rows it no longer lists are dropped. Then queues the
// library without waiting: the queue may answer only when it is empty. A
// later failure of the queue is written to the support log and handed to
// `downloadFailed`. An empty list queues nothing.
export async function queueFiles(
  userId: number,
  product: number,
  records: FileRecord[],
  statusWord: string,
  downloadFailed?: (failure: unknown) => void,
  complete = true,
): Promise<void> {
  if (records.length === 0) throw new Error('there are no files to queue')
  await refreshLibraryFiles(userId, product, records, statusWord, complete)
  downloadLibrary(product).catch((failure: unknown) => {
    void logMessage('DOWNLOAD ERROR', `cannot download ${product}: ${errorText(failure)}`)
    downloadFailed?.(failure)
  })
  announceQueued(product)
}
