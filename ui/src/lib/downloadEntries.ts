// The downloads list: one row per library the host reported through its
// status events, built and kept here so the view only draws it.
import { asNumber, asObject, asSafeId, asText } from './coercion'
import { libraryName } from './libraryName'

export interface DownloadEntry {
  prodNum: number
  prodName: string
  // The host's state in lower case: "downloading", "verifying",
  // "extracting", "installed", "failed" or empty (queued).
  status: string
  displayMessage: string
  downloaded: number
  size: number
  extractedSize: number
  uncompressedSize: number
}

export const QUEUED_MESSAGE = 'QUEUED'
export const PAUSED_MESSAGE = 'PAUSED'
const DOWNLOADING_MESSAGE = 'downloading...'

// One row from one status event; null when the event names no product
// number that can be held exactly (such events are ignored).
export function buildEntry(payload: unknown, names: ReadonlyMap<number, string>, previousName = ''): DownloadEntry | null {
  const event = asObject(payload)
  if (!event) return null
  const prodNum = asSafeId(event.prodNum)
  if (prodNum === null) return null
  const hostStatus = asText(event.status)
  const counters = asObject(event.counters) ?? {}
  return {
    prodNum,
    prodName: names.get(prodNum) ?? previousName,
    status: hostStatus.toLowerCase(),
    displayMessage: hostStatus === '' ? QUEUED_MESSAGE : asText(event.displayMessage),
    downloaded: asNumber(counters.downloaded),
    size: asNumber(counters.size),
    extractedSize: asNumber(counters.extractedSize),
    uncompressedSize: asNumber(counters.uncompressedSize),
  }
}

// What the status line announces when a known row's message changes:
// "{name}: {message}"; null leaves the announcement as it was.
export function announcementFor(previous: DownloadEntry | undefined, next: DownloadEntry): string | null {
  if (!previous || previous.displayMessage === next.displayMessage) return null
  return `${libraryName(next.prodName, next.prodNum)}: ${next.displayMessage}`
}

// The message a row shows: while the downloads are paused every row that
// says exactly "downloading..." says "PAUSED" instead.
export function shownMessage(entry: DownloadEntry, paused: boolean): string {
  return paused && entry.displayMessage === DOWNLOADING_MESSAGE ? PAUSED_MESSAGE : entry.displayMessage
}

// Whether a row may be taken out of the downloads: while it waits, while
// it downloads, and after it failed; not while it is verified or unpacked,
// and not once installed.
export function canRemove(entry: DownloadEntry | undefined): boolean {
  return entry !== undefined && (entry.status === '' || entry.status === 'downloading' || entry.status === 'failed')
}

// Product number to name from the library rows of db_get_libraries; null
// when the answer is no list at all.
export function namesFromRows(rows: unknown): Map<number, string> | null {
  if (!Array.isArray(rows)) return null
  const names = new Map<number, string>()
  for (const row of rows) {
    const record = asObject(row)
    if (!record) continue
    const prodNum = asSafeId(record.prod_num)
    if (prodNum !== null) names.set(prodNum, asText(record.prod_name))
  }
  return names
}

export interface AppliedStatus {
  entry: DownloadEntry
  // The row shows a failure (the support-log strip is offered).
  failed: boolean
  // The names map has no name for the product.
  unknownName: boolean
}

// The list's state for one signed-in period: the rows in order of first
// arrival, the names, the products the user removed, the announcement.
export class DownloadList {
  entries: DownloadEntry[] = []
  names = new Map<number, string>()
  announcement = ''
  private readonly removed = new Set<number>()
  private readonly index = new Map<number, number>()
  // Counts every time a product is queued again, so a removal that was
  // asked for before the product was queued again does not hide it.
  private readonly queuedStamps = new Map<number, number>()

  // Applies one status event; null when it is ignored.
  apply(payload: unknown): AppliedStatus | null {
    const probe = asObject(payload)
    const prodNum = probe ? asSafeId(probe.prodNum) : null
    if (prodNum === null || this.removed.has(prodNum)) return null
    const at = this.index.get(prodNum)
    const previous = at === undefined ? undefined : this.entries[at]
    const entry = buildEntry(payload, this.names, previous?.prodName)
    if (!entry) return null
    const announced = announcementFor(previous, entry)
    if (announced !== null) this.announcement = announced
    if (at === undefined) {
      this.index.set(prodNum, this.entries.length)
      this.entries.push(entry)
    } else {
      this.entries[at] = entry
    }
    return { entry, failed: entry.status === 'failed', unknownName: !this.names.has(prodNum) }
  }

  // Libraries whose last run failed before this list began (a failure
  // from before a restart) show their failed row, so that their retry
  // stays offered. A library with a row here already keeps it. Answers
  // whether a row was added.
  addFailedLibraries(rows: unknown): boolean {
    if (!Array.isArray(rows)) return false
    let added = false
    for (const row of rows) {
      const record = asObject(row)
      if (!record || asText(record.download_state) !== 'FAILED') continue
      const prodNum = asSafeId(record.prod_num)
      if (prodNum === null || this.removed.has(prodNum) || this.index.has(prodNum)) continue
      const entry = buildEntry({ prodNum, status: 'FAILED', displayMessage: 'failed' }, this.names)
      if (!entry) continue
      this.index.set(prodNum, this.entries.length)
      this.entries.push(entry)
      added = true
    }
    return added
  }

  isRemoved(prodNum: number): boolean {
    return this.removed.has(prodNum)
  }

  // The product was queued again (ADD, an update, a retry): its events
  // show again even if it was removed here.
  requeued(prodNum: number): void {
    this.removed.delete(prodNum)
    this.queuedStamps.set(prodNum, (this.queuedStamps.get(prodNum) ?? 0) + 1)
  }

  queuedStamp(prodNum: number): number {
    return this.queuedStamps.get(prodNum) ?? 0
  }

  // The host removed the product: later events of it are ignored and its
  // row goes. With the stamp taken when the removal was asked for, a
  // product queued again meanwhile keeps its row and its events.
  remove(prodNum: number, stamp = this.queuedStamp(prodNum)): void {
    if (stamp !== this.queuedStamp(prodNum)) return
    this.removed.add(prodNum)
    const at = this.index.get(prodNum)
    if (at === undefined) return
    this.entries.splice(at, 1)
    this.index.clear()
    this.entries.forEach((e, i) => this.index.set(e.prodNum, i))
  }

  // New names: every row takes its name from them, keeping the one it has
  // when they hold none.
  setNames(names: Map<number, string>): void {
    this.names = names
    this.entries = this.entries.map((e) => {
      const name = names.get(e.prodNum)
      return name === undefined || name === e.prodName ? e : { ...e, prodName: name }
    })
  }

  entryOf(prodNum: number): DownloadEntry | undefined {
    const at = this.index.get(prodNum)
    return at === undefined ? undefined : this.entries[at]
  }

  // The name the remove confirmation shows (the product number when the
  // library has none).
  nameOf(prodNum: number): string {
    const at = this.index.get(prodNum)
    const name = at !== undefined ? this.entries[at].prodName : (this.names.get(prodNum) ?? '')
    return libraryName(name, prodNum)
  }
}
