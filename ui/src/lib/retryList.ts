// Before a failed library is tried again, its file rows follow the store's
// current list: the update list for an update, else the download list
// with fresh links. The host then fetches only what is new, changed or bad.
import { dbGetFiles, dbGetLibraries, getPreferences, refreshLibraryFiles } from '../host/commands'
import type { ApiAuth } from '../host/types'
import { asObject, asSafeId, asText } from './coercion'
import { listDownloadFiles, listUpdateFiles } from './fileRecords'

// An update, as the host's worker tells it: the library row says so, or a
// stored file of it is of type "update".
export function isUpdateRun(library: Record<string, unknown>, files: unknown): boolean {
  if (library.is_update === 1) return true
  return Array.isArray(files) && files.some((file) => asObject(file)?.type === 'update')
}

export async function refreshFileList(userId: number, auth: ApiAuth, prodNum: number): Promise<void> {
  const rows = await dbGetLibraries(userId)
  const library = (Array.isArray(rows) ? rows : []).map(asObject).find((row) => row !== null && asSafeId(row.prod_num) === prodNum)
  if (!library) throw new Error(`no library ${prodNum} in the collection`)
  const update = isUpdateRun(library, await dbGetFiles(prodNum, userId))
  let files
  if (update) {
    files = await listUpdateFiles(auth, prodNum)
  } else {
    const downloadCode = asText(library.download_code)
    if (downloadCode === '') throw new Error('the library has no download code')
    const preferences = await getPreferences()
    files = await listDownloadFiles(auth, downloadCode, prodNum, asText(preferences?.downloadServer))
  }
  if (files.length === 0) throw new Error('the store lists no files')
  await refreshLibraryFiles(userId, prodNum, files, update ? 'UPDATING' : 'DOWNLOADING', true)
}
