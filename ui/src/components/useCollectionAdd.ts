// Adding a library to the downloads: the download preferences read first,
// the store's page in manual-only mode, else the store's file list in the
// file dialog and the chosen files queued.
import { reactive, ref, toRaw } from 'vue'
import { apiDirectDownloadLink, getPreferences, openUrl } from '../host/commands'
import type { ApiAuth, FileRecord } from '../host/types'
import { asObject, asText, errorText, isTrue } from '../lib/coercion'
import { listDownloadFiles, queueFiles } from '../lib/fileRecords'
import { isBusy, type LibraryView } from '../lib/libraryRows'
import { log, type CollectionList } from './useCollectionList'

export function useCollectionAdd(
  props: { userId: number; auth: ApiAuth },
  list: CollectionList,
  openDownloads: () => void,
  downloadRefused: () => void,
) {
  const preferences = { server: '', manualOnly: false }
  const spinnerShown = ref(false)
  const fileDialog = reactive({ shown: false, product: 0, files: [] as FileRecord[] })
  let addRunning = false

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
    if (addRunning || fileDialog.shown) return
    addRunning = true
    const product = row.prodNum
    try {
      await readDownloadPreferences()
      if (preferences.manualOnly) return await openStorePage(product)
      // The row as it is now: it may have turned busy meanwhile.
      const now = list.findRow(product) ?? row
      if (isBusy(now)) return
      if (now.downloadCode === '') {
        log('LIBRARY ERROR', `cannot queue ${product}: the library has no download code`)
        return
      }
      spinnerShown.value = true
      try {
        const files = await listDownloadFiles(props.auth, now.downloadCode, product, preferences.server)
        fileDialog.files = files.map((file) => ({ ...file, selected: true }))
        fileDialog.product = product
        fileDialog.shown = true
      } catch (failure) {
        log('LIBRARY ERROR', `cannot list the files of ${product}: ${errorText(failure)}`)
      } finally {
        spinnerShown.value = false
      }
    } finally {
      addRunning = false
    }
  }

  function closeFileDialog(): void {
    fileDialog.shown = false
  }

  async function queueChosenFiles(records: FileRecord[]): Promise<void> {
    const product = fileDialog.product
    fileDialog.shown = false
    try {
      await queueFiles(props.userId, product, records.map((record) => ({ ...toRaw(record) })), 'DOWNLOADING', downloadRefused)
    } catch (failure) {
      log('LIBRARY ERROR', `cannot queue the files of ${product}: ${errorText(failure)}`)
      return
    }
    list.markBusy(product)
    openDownloads()
  }

  return { spinnerShown, fileDialog, addLibrary, closeFileDialog, queueChosenFiles }
}
