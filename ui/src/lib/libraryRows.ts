// The collection's library rows: what db_get_libraries answers, read
// without trusting its shape, and the rules the table applies to a row.
import { asObject, asOptionalText, asSafeId, asText } from './coercion'

export interface LibraryView {
  prodNum: number
  name: string
  downloadCode: string
  downloadState: string
  isInstalled: string
  installLocation: string
  versionInstalled: string
  // null when the store gave no latest version.
  versionLatest: string | null
  displayVersionInstalled: string
  displayVersionLatest: string
  serialNo: string
  nicntName: string
}

// A text column that bad data may hold as a number: shown as its text.
function textOf(value: unknown): string {
  return asOptionalText(value) ?? ''
}

// One row, or the reason it cannot be shown.
export function readLibraryRow(value: unknown): LibraryView | string {
  const row = asObject(value)
  if (!row) return 'a library row is not an object'
  const prodNum = asSafeId(row.prod_num)
  if (prodNum === null) return `a library row has no usable product number (${String(asOptionalText(row.prod_num))})`
  return {
    prodNum,
    name: textOf(row.prod_name),
    downloadCode: asText(row.download_code),
    downloadState: asText(row.download_state),
    isInstalled: asText(row.is_installed),
    installLocation: asText(row.install_location),
    versionInstalled: textOf(row.version_installed),
    versionLatest: asOptionalText(row.version_latest),
    displayVersionInstalled: textOf(row.display_version_installed),
    displayVersionLatest: textOf(row.display_version_latest),
    serialNo: textOf(row.serial_no),
    nicntName: asText(row.nicnt_name),
  }
}

// The rows of a library list; rows that cannot be shown (no product
// number, not an object, a product listed twice) are left out and named in
// `skipped`. A list that is not an array is a failure.
export function readLibraryRows(value: unknown): { rows: LibraryView[]; skipped: string[] } {
  if (!Array.isArray(value)) throw new Error('the library list is not an array')
  const rows: LibraryView[] = []
  const skipped: string[] = []
  const seen = new Set<number>()
  for (const item of value) {
    const row = readLibraryRow(item)
    if (typeof row === 'string') skipped.push(row)
    else if (seen.has(row.prodNum)) skipped.push(`product ${row.prodNum} is listed twice`)
    else {
      seen.add(row.prodNum)
      rows.push(row)
    }
  }
  return { rows, skipped }
}

// An update is offered when a version is installed and the store's latest
// differs from it (also when the store gives none).
export function hasUpdate(row: LibraryView): boolean {
  return row.versionInstalled !== '' && row.versionInstalled !== row.versionLatest
}

// A library being worked on ignores ADD, its update button and the locate
// dialog.
export function isBusy(row: LibraryView): boolean {
  return row.downloadState === 'DOWNLOADING'
}

export function isInstalledRow(row: LibraryView): boolean {
  return row.isInstalled === 'INSTALLED' || row.downloadState === 'INSTALLED'
}

// The name as texts use it: "Open the folder of {}".
export function displayName(row: LibraryView, fallback = 'this library'): string {
  return row.name !== '' ? row.name : fallback
}

// One line of the "Update Libraries" dialog: where the library is now, and
// where it will be updated.
export interface UpdateAllItem {
  product: number
  name: string
  installLocation: string
  // The folder that contains the library, and whether the user chose it.
  folder: string
  folderChanged: boolean
  location: string
}

function sameRow(a: LibraryView, b: LibraryView): boolean {
  return (Object.keys(b) as (keyof LibraryView)[]).every((key) => a[key] === b[key])
}

// The rows of a fresh read, each row that reads the same as one shown before
// replaced by that earlier object, so the table redraws only what changed;
// a read that changed nothing at all answers the shown list itself.
export function keepUnchangedRows(shown: readonly LibraryView[], read: LibraryView[]): readonly LibraryView[] {
  if (shown.length === 0) return read
  const before = new Map(shown.map((row) => [row.prodNum, row]))
  const kept = read.map((row) => {
    const earlier = before.get(row.prodNum)
    return earlier !== undefined && sameRow(earlier, row) ? earlier : row
  })
  return kept.length === shown.length && kept.every((row, i) => row === shown[i]) ? shown : kept
}
