// Adding a library to the downloads: the download preferences read first,
// the store's page in manual-only mode, else the store's file list in the
// file dialog and the chosen files queued.
import { reactive, ref, toRaw } from 'vue'
import { apiDirectDownloadLink, getPreferences, openUrl } from '../host/commands'
import type { ApiAuth, FileRecord } from '../host/types'
import { asObject, asText, errorText, isTrue } from '../lib/coercion'
import { listDownloadFiles, queueFiles } from '../lib/fileRecords'
import { UnauthorizedError } from '../host/store'
import { libraryName } from '../lib/libraryName'
import { isBusy, type LibraryView } from '../lib/libraryRows'
import type { CollectionNotice } from './useCollectionNotice'
import { log, type CollectionList } from './useCollectionList'

export function useCollectionAdd(
  props: { userId: number; auth: ApiAuth },
  list: CollectionList,
  notice: CollectionNotice,
  openDownloads: () => void,
  downloadRefused: () => void,
) {
  const preferences = { server: '', manualOnly: false }
  const spinnerShown = ref(false)
  const fileDialog = reactive({ shown: false, product: 0, files: [] as FileRecord[] })
  // The add under way (0: none). A file list given up with Escape ends it
  // at once; its answer, when it comes, changes nothing.
  let adds = 0
  let adding = 0

  async function readDownloadPreferences(): Promise<void> {
    try {
      const read = asObject(await getPreferences())
      if (!read) throw new Error('the preferences are not an object')
      preferences.server = asText(read.downloadServer)
      preferences.manualOnly = isTrue(read.downloadManualOnly)
    } catch (failure) {
      log(null, `cannot read the download preferences: ${errorText(failure)}`)
    }
  }

  async function openStorePage(product: number): Promise<void> {
    try {
      const link = asText(await apiDirectDownloadLink(product))
      if (link === '') throw new Error('the store gave no address')
      await openUrl(link)
    } catch (failure) {
      log('LIBRARY ERROR', `cannot open the download page of ${product}: ${errorText(failure)}`)
    }
  }

  async function addLibrary(row: LibraryView): Promise<void> {
    // One add at a time: a second key press must not reopen the file list.
    if (adding !== 0 || fileDialog.shown) return
    const add = (adding = ++adds)
    const product = row.prodNum
    const current = () => adding === add
    try {
      await readDownloadPreferences()
      if (preferences.manualOnly) return await openStorePage(product)
      // The row as it is now: it may have turned busy meanwhile.
      const now = list.findRow(product) ?? row
      if (isBusy(now)) return
      if (now.downloadCode === '') {
        log('LIBRARY ERROR', `cannot queue ${product}: the library has no download code`)
        notice.tell(product, `Couldn't add ${libraryName(now.name, product)} to the downloads. Please contact Velmora Support.`)
        return
      }
      notice.clear()
      spinnerShown.value = true
      try {
        const files = await listDownloadFiles(props.auth, now.downloadCode, product, preferences.server)
        if (!current()) return
        fileDialog.files = files.map((file) => ({ ...file, selected: true }))
        fileDialog.product = product
        fileDialog.shown = true
      } catch (failure) {
        log('LIBRARY ERROR', `cannot list the files of ${product}: ${errorText(failure)}`)
        if (current() && !(failure instanceof UnauthorizedError)) {
          notice.tell(product, `Couldn't get the file list of ${libraryName(now.name, product)}. Please try again or contact Velmora Support.`)
        }
      } finally {
        if (current()) spinnerShown.value = false
      }
    } finally {
      if (current()) adding = 0
    }
  }

  // Escape on the spinner: the file list is no longer waited for.
  function abandonFileList(): void {
    adding = 0
    spinnerShown.value = false
  }

  function closeFileDialog(): void {
    fileDialog.shown = false
  }

  async function queueChosenFiles(records: FileRecord[]): Promise<void> {
    const product = fileDialog.product
    const complete = records.length === fileDialog.files.length
    fileDialog.shown = false
    try {
      const chosen = records.map((record) => ({ ...toRaw(record) }))
      await queueFiles(props.userId, product, chosen, 'DOWNLOADING', downloadRefused, complete)
    } catch (failure) {
      log('LIBRARY ERROR', `cannot queue the files of ${product}: ${errorText(failure)}`)
      const row = list.findRow(product)
      notice.tell(product, `Couldn't add ${libraryName(row?.name ?? '', product)} to the downloads. Please try again or contact Velmora Support.`)
      return
    }
    list.markBusy(product)
    openDownloads()
  }

  return { spinnerShown, fileDialog, addLibrary, abandonFileList, closeFileDialog, queueChosenFiles }
}
