// The collection's cover pictures: files in the data folder's "covers",
// fetched from the store when missing, a few at a time, those on screen
// first. A row shows its picture once it is known to be on disk.
import { onBeforeUnmount, ref } from 'vue'
import { convertFileSrc } from '../host/bridge'
import { fetchCoverArt, pathExists, userdataDir } from '../host/commands'
import { asText, errorText, isTrue } from '../lib/coercion'
import { CoverQueue } from '../lib/coverQueue'
import type { LibraryView } from '../lib/libraryRows'
import { coverPath } from '../lib/paths'
import { log } from './useCollectionList'

// Cover requests in flight at most; the host runs as many at once.
export const coverRequests = 4

// `shownRows`: the list as shown; `onScreen`: its rows near the view.
export function useCollectionCovers(shownRows: () => readonly LibraryView[], onScreen: () => readonly LibraryView[]) {
  const dataDir = ref('')
  // Raised when pictures became ready (or failed), at most once a task:
  // the rows on screen read it, so they redraw their pictures then.
  const coverVersion = ref(0)
  let bump: ReturnType<typeof setTimeout> | null = null

  function settled(): void {
    if (bump !== null) return
    bump = setTimeout(() => {
      bump = null
      coverVersion.value++
    }, 0)
  }

  const failed = (product: number, failure: unknown) =>
    log('LIBRARY ERROR', `cannot fetch the cover art of ${product}: ${errorText(failure)}`)

  // On disk already, or fetched now. A failed fetch still counts as ready:
  // the picture then fails to load and is asked again at the next load.
  async function ensure(product: number): Promise<boolean> {
    const dir = dataDir.value
    try {
      if (isTrue(await pathExists(coverPath(dir, product)))) return true
    } catch (failure) {
      failed(product, failure)
      return true
    }
    try {
      await fetchCoverArt(product)
    } catch (failure) {
      failed(product, failure)
    }
    return true
  }

  const queue = new CoverQueue({ limit: coverRequests, ensure, settled })

  // A load of the list: every picture not yet shown is asked for, those on
  // screen first, then the others in the order of the rows.
  function loadCovers(rows: readonly LibraryView[]): void {
    if (dataDir.value === '') return
    queue.load(rows.map((row) => row.prodNum))
    preferCovers(onScreen())
  }

  userdataDir().then(
    (dir) => {
      dataDir.value = asText(dir)
      // The data folder may arrive after the first list.
      loadCovers(shownRows())
    },
    (failure: unknown) => log(null, `cannot resolve the cover art directory: ${errorText(failure)}`),
  )

  function coverSource(row: LibraryView): string | undefined {
    void coverVersion.value
    if (dataDir.value === '' || !queue.isReady(row.prodNum)) return undefined
    try {
      return convertFileSrc(coverPath(dataDir.value, row.prodNum))
    } catch {
      return undefined
    }
  }

  function coverFailed(row: LibraryView): void {
    queue.failed(row.prodNum)
  }

  // The rows on screen: their pictures are asked for before the others.
  function preferCovers(rows: readonly LibraryView[]): void {
    queue.prefer(rows.map((row) => row.prodNum))
  }

  onBeforeUnmount(() => {
    queue.stop()
    if (bump !== null) clearTimeout(bump)
  })

  return { dataDir, coverSource, coverFailed, loadCovers, preferCovers }
}
