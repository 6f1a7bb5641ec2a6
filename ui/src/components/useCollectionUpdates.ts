// Library updates: the update dialog of one library, the "Update Libraries"
// dialog behind "Update All", and queueing an update into the folder the
// user chose.
import { computed, reactive } from 'vue'
import { dbSetLibraryInstallLocation, pathExists } from '../host/commands'
import { UnauthorizedError } from '../host/store'
import type { ApiAuth } from '../host/types'
import { errorText } from '../lib/coercion'
import { listUpdateFiles, queueFiles } from '../lib/fileRecords'
import { hasUpdate, isBusy, type LibraryView, type UpdateAllItem } from '../lib/libraryRows'
import { libraryName } from '../lib/libraryName'
import { parentFolder, relocatedInstallLocation } from '../lib/paths'
import type { CollectionNotice } from './useCollectionNotice'
import type { FolderPicker } from './useFolderPicker'
import { log, type CollectionList } from './useCollectionList'

export function useCollectionUpdates(
  props: { userId: number; auth: ApiAuth },
  list: CollectionList,
  picker: FolderPicker,
  notice: CollectionNotice,
  openDownloads: () => void,
  downloadRefused: () => void,
) {
  const anyUpdate = computed(() => list.libraries.value.some(hasUpdate))
  const updateDialog = reactive({ shown: false, product: 0, name: '', installLocation: '', folder: '', folderChanged: false })

  function openUpdate(row: LibraryView): void {
    if (isBusy(row)) return
    updateDialog.product = row.prodNum
    updateDialog.name = libraryName(row.name, row.prodNum)
    updateDialog.installLocation = row.installLocation
    updateDialog.folder = parentFolder(row.installLocation)
    updateDialog.folderChanged = false
    updateDialog.shown = true
  }

  async function chooseUpdateFolder(): Promise<void> {
    const chosen = await picker.pickFolder(updateDialog.folder, 'directory picker')
    if (chosen === null) return
    updateDialog.folder = chosen
    updateDialog.folderChanged = true
  }

  // Queues the update of one library. A changed folder is the folder that
  // holds the library: the library's own folder inside it becomes the
  // install location, from which the host derives where the update unpacks.
  async function queueUpdate(product: number, installLocation: string, folder: string, folderChanged: boolean): Promise<boolean> {
    if (folderChanged) {
      const name = libraryName(list.findRow(product)?.name ?? '', product)
      const location = relocatedInstallLocation(folder, installLocation)
      // The chosen folder must hold the library: the update goes only into
      // the library's own folder, and nothing is stored otherwise.
      if (location === null || !(await libraryFolderThere(location))) {
        log('LIBRARY ERROR', `cannot queue the update of ${product}: ${folder} does not hold the library folder`)
        notice.tell(product, `Couldn't find ${name} in ${folder}. Please choose the folder that holds it, or locate the library first.`)
        return false
      }
      try {
        await dbSetLibraryInstallLocation(product, location)
        list.changeRow(product, { installLocation: location })
      } catch (failure) {
        log('LIBRARY ERROR', `cannot store the install location of ${product}: ${errorText(failure)}`)
      }
    }
    try {
      const files = await listUpdateFiles(props.auth, product)
      await queueFiles(props.userId, product, files, 'UPDATING', downloadRefused)
    } catch (failure) {
      log('LIBRARY ERROR', `cannot queue the update of ${product}: ${errorText(failure)}`)
      if (!(failure instanceof UnauthorizedError)) {
        const name = libraryName(list.findRow(product)?.name ?? '', product)
        notice.tell(product, `Couldn't start the update of ${name}. Please try again or contact Velmora Support.`)
      }
      return false
    }
    list.markBusy(product)
    return true
  }

  async function libraryFolderThere(location: string): Promise<boolean> {
    try {
      return await pathExists(location)
    } catch (failure) {
      log('LIBRARY ERROR', `cannot check the install location ${location}: ${errorText(failure)}`)
      return false
    }
  }

  async function startUpdate(): Promise<void> {
    const { product, installLocation, folder, folderChanged } = updateDialog
    updateDialog.shown = false
    if (await queueUpdate(product, installLocation, folder, folderChanged)) openDownloads()
  }

  const updateAll = reactive({ shown: false, items: [] as UpdateAllItem[] })

  function openUpdateAll(): void {
    updateAll.items = list.rows.value
      .filter((row) => hasUpdate(row) && !isBusy(row))
      .map((row) => ({
        product: row.prodNum,
        name: libraryName(row.name, row.prodNum),
        installLocation: row.installLocation,
        folder: parentFolder(row.installLocation),
        folderChanged: false,
        location: row.installLocation,
      }))
    updateAll.shown = true
  }

  async function chooseUpdateAllFolder(product: number): Promise<void> {
    const item = updateAll.items.find((entry) => entry.product === product)
    if (!item) return
    const chosen = await picker.pickFolder(item.folder, 'directory picker')
    if (chosen === null) return
    item.folder = chosen
    item.folderChanged = true
    item.location = relocatedInstallLocation(chosen, item.installLocation) ?? item.installLocation
  }

  async function startUpdateAll(): Promise<void> {
    const items = updateAll.items.map((item) => ({ ...item }))
    updateAll.shown = false
    let queued = 0
    for (const item of items) {
      const row = list.findRow(item.product)
      if (!row || isBusy(row)) continue
      if (await queueUpdate(item.product, item.installLocation, item.folder, item.folderChanged)) queued++
    }
    if (queued > 0) openDownloads()
  }

  return { anyUpdate, updateDialog, openUpdate, chooseUpdateFolder, startUpdate, updateAll, openUpdateAll, chooseUpdateAllFolder, startUpdateAll }
}
