// The collection's list and its sort order: what the database holds for
// the account, read again when the list may have changed, shown as plain
// row objects (a row that changes is replaced, never mutated in place, so
// the table needs no deep watching of thousands of records).
import { computed, ref, shallowRef, watch } from 'vue'
import { dbGetLibraries, dbSetMeta, logMessage } from '../host/commands'
import { onLibraryStatus, useSubscription } from '../host/events'
import { afterNextPaint } from '../lib/afterPaint'
import { asObject, asSafeId, asText, errorText } from '../lib/coercion'
import { keepUnchangedRows, readLibraryRows, type LibraryView } from '../lib/libraryRows'
import { readSortOrder, sortLibraries, sortOrderKey, type SortOrder } from '../lib/librarySort'

export const log = (level: string | null, message: string) => void logMessage(level, message)

// A library that is being worked on shows busy at once; one that ended
// (installed or failed) is read again, so the row shows what the database
// says and a second ADD cannot queue it twice.
const workingStates = new Set(['DOWNLOADING', 'VERIFYING', 'EXTRACTING'])

// `loaded` runs after each load that showed rows, with the rows in the
// order shown and a test whether that load is still the newest.
export function useCollectionList(
  props: { userId: number; librariesSaved: number },
  loaded: (rows: readonly LibraryView[], current: () => boolean) => Promise<void>,
) {
  const libraries = shallowRef<readonly LibraryView[]>([])
  // -1 while the first load runs (and, with nothing stored, until the
  // store's list has been saved).
  const count = ref(-1)
  const firstLoadFailed = ref(false)
  const order = ref<SortOrder>('purchase')
  // Each order computed once per list: switching back and forth re-sorts
  // nothing.
  const byName = computed(() => sortLibraries(libraries.value, 'letter'))
  const rows = computed(() => (order.value === 'letter' ? byName.value : libraries.value))
  let rowIndex = new Map<number, LibraryView>()

  function findRow(product: number): LibraryView | undefined {
    return rowIndex.get(product)
  }

  function setLibraries(next: readonly LibraryView[]): void {
    libraries.value = next
    rowIndex = new Map(next.map((row) => [row.prodNum, row]))
  }

  // The row of `product` with `changes`, as a new object in its place.
  function changeRow(product: number, changes: Partial<LibraryView>): void {
    const row = findRow(product)
    if (!row) return
    const changed = { ...row, ...changes }
    setLibraries(libraries.value.map((each) => (each === row ? changed : each)))
  }

  function markBusy(product: number): void {
    const row = findRow(product)
    if (row && row.downloadState !== 'DOWNLOADING') changeRow(product, { downloadState: 'DOWNLOADING' })
  }

  // The store's list is saved once after sign-in; until then an empty
  // database means "not known yet", not "no libraries".
  let storeAnswered = false

  // Loads overlap (a saved list, a sort change, a finished download): only
  // the newest one shows its result.
  let loadRound = 0

  // `ready`, when given, is waited for before the rows show (the sort order
  // read alongside the first read).
  async function loadList(ready?: Promise<void>): Promise<void> {
    const round = ++loadRound
    const current = () => round === loadRound
    let list: ReturnType<typeof readLibraryRows>
    try {
      const read = dbGetLibraries(props.userId)
      await ready
      list = readLibraryRows(await read)
    } catch (failure) {
      if (!current()) return
      log('LIBRARY ERROR', `cannot read the library list: ${errorText(failure)}`)
      // The table keeps what it shows; only a first load that never showed
      // anything says so instead of "Loading..." for ever.
      if (count.value === -1) firstLoadFailed.value = true
      return
    }
    if (!current()) return
    for (const reason of list.skipped) log('LIBRARY ERROR', `cannot show a library: ${reason}`)
    firstLoadFailed.value = false
    if (list.rows.length === 0 && !storeAnswered) return
    // Rows that did not change keep their objects: the table redraws only
    // the others.
    setLibraries(keepUnchangedRows(libraries.value, list.rows))
    count.value = list.rows.length
    await loaded(rows.value, current)
  }

  let sortOrderRead = false
  watch(
    () => props.librariesSaved,
    async (_now, before) => {
      if (before !== undefined) storeAnswered = true
      if (sortOrderRead) return loadList()
      sortOrderRead = true
      const orderRead = readSortOrder().then(
        (read) => {
          order.value = read
        },
        () => {
          order.value = 'purchase'
        },
      )
      await loadList(orderRead)
    },
    { immediate: true },
  )

  async function chooseOrder(next: SortOrder): Promise<void> {
    if (order.value === next) return
    order.value = next
    try {
      await dbSetMeta(sortOrderKey, next)
    } catch (failure) {
      log('LIBRARY ERROR', `cannot store the sort order: ${errorText(failure)}`)
    }
    // The new order shows at once from the sort made for this list; it is
    // read again once that is painted, so the read does not hold it up.
    await afterNextPaint()
    await loadList()
  }

  // Finished libraries come in bursts: while a read for them runs, further
  // ones ask for one more read after it, not one read each.
  let statusReload: Promise<void> | null = null
  let statusReloadAgain = false

  function reloadAfterStatus(): void {
    if (statusReload !== null) {
      statusReloadAgain = true
      return
    }
    statusReload = (async () => {
      do {
        statusReloadAgain = false
        await loadList()
      } while (statusReloadAgain)
    })().finally(() => {
      statusReload = null
    })
  }

  useSubscription(
    () =>
      onLibraryStatus((payload) => {
        const status = asObject(payload)
        if (!status) return
        const state = asText(status.status)
        const product = asSafeId(status.prodNum)
        if (state === 'INSTALLED' || state === 'FAILED') reloadAfterStatus()
        else if (workingStates.has(state) && product !== null) markBusy(product)
      }),
    (failure) => log(null, `cannot follow the download status of the collection: ${errorText(failure)}`),
  )

  return { libraries, rows, count, firstLoadFailed, order, findRow, changeRow, markBusy, loadList, chooseOrder }
}

export type CollectionList = ReturnType<typeof useCollectionList>
