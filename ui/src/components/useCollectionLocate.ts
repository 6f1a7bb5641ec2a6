// Where the libraries are installed: the check that each install location
// still exists, the folder button of a row (open the folder, or locate a
// missing library), and the locate dialog that adopts a library found on
// disk.
import { reactive, shallowRef } from 'vue'
import { markInstalled, openPath, pathExists } from '../host/commands'
import { asObject, asText, errorText, isTrue } from '../lib/coercion'
import { displayName, isBusy, type LibraryView } from '../lib/libraryRows'
import { libraryName } from '../lib/libraryName'
import { joinPath } from '../lib/paths'
import type { FolderPicker } from './useFolderPicker'
import { log, type CollectionList } from './useCollectionList'

export function useCollectionLocate(list: CollectionList, picker: FolderPicker) {
  // Product -> true when its install location does not exist.
  const missing = shallowRef<Readonly<Record<number, boolean>>>({})

  // Every row's install location asked at once; the map is replaced as a
  // whole when all answers are in (and only for the newest load).
  async function checkInstalls(shown: readonly LibraryView[], current: () => boolean): Promise<void> {
    const answers = await Promise.all(
      shown.map(async (row): Promise<[number, boolean]> => {
        if (row.installLocation === '') return [row.prodNum, true]
        try {
          return [row.prodNum, !isTrue(await pathExists(row.installLocation))]
        } catch (failure) {
          log('LIBRARY ERROR', `cannot check the install location of ${row.prodNum}: ${errorText(failure)}`)
          return [row.prodNum, true]
        }
      }),
    )
    if (current()) missing.value = Object.fromEntries(answers)
  }

  // The tooltip; the accessible name also tells which library's location
  // is to be selected (one such button stands in every row).
  function folderTitle(row: LibraryView): string {
    return missing.value[row.prodNum] ? 'Select Library location' : `Open the folder of ${displayName(row)}`
  }

  function folderLabel(row: LibraryView): string {
    return missing.value[row.prodNum] ? `Select Library location for ${displayName(row)}` : folderTitle(row)
  }

  const locate = reactive({ shown: false, product: 0, name: '', nicntName: '', folder: '', chosen: false, error: '' })

  function folderClicked(row: LibraryView): void {
    if (missing.value[row.prodNum]) {
      if (isBusy(row)) return
      locate.product = row.prodNum
      locate.name = libraryName(row.name, row.prodNum)
      locate.nicntName = row.nicntName
      locate.folder = row.installLocation
      locate.chosen = false
      locate.error = ''
      locate.shown = true
      return
    }
    openPath(row.installLocation).catch((failure: unknown) =>
      log('LIBRARY ERROR', `cannot open the folder of ${row.prodNum}: ${errorText(failure)}`),
    )
  }

  async function chooseLocateFolder(): Promise<void> {
    const chosen = await picker.pickFolder(locate.folder, 'locate directory picker')
    if (chosen === null) return
    if (locate.nicntName !== '') {
      let found = false
      try {
        found = isTrue(await pathExists(joinPath(chosen, locate.nicntName)))
      } catch (failure) {
        log(null, `cannot show the locate directory picker: ${errorText(failure)}`)
      }
      if (!found) {
        locate.error = 'Could not find the library.'
        return
      }
    }
    locate.error = ''
    locate.folder = chosen
    locate.chosen = true
  }

  async function confirmLocate(): Promise<void> {
    if (!locate.chosen) return
    const { product, folder } = locate
    locate.shown = false
    try {
      const answer = asObject(await markInstalled(product, folder)) ?? {}
      list.changeRow(product, {
        installLocation: folder.trim(),
        versionInstalled: asText(answer.version),
        displayVersionInstalled: asText(answer.display_version),
        isInstalled: 'INSTALLED',
        downloadState: 'INSTALLED',
      })
      missing.value = { ...missing.value, [product]: false }
    } catch (failure) {
      log('LIBRARY ERROR', `cannot adopt the install location of ${product}: ${errorText(failure)}`)
    }
  }

  return { missing, checkInstalls, folderLabel, folderTitle, folderClicked, locate, chooseLocateFolder, confirmLocate }
}
