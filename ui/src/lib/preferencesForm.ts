// The preferences form: reading the host's answers into the fields, and the
// OK decision (store, or close without storing while downloads run).
import type { DownloadServer, Preferences } from '../host/types'
import { asObject, asText, errorText } from './coercion'

export const PREFERENCE_ERROR = 'PREFERENCE ERROR'

// The fields before anything was read; never stored as they are (see
// `submitPreferences`).
export function emptyPreferences(): Preferences {
  return { downloadServer: '', downloadLocation: '', shouldDeleteRar: false, downloadManualOnly: false, sortingOrder: '' }
}

const asFlag = (value: unknown, fallback: boolean) => (typeof value === 'boolean' ? value : fallback)

// The answer of get_preferences into the fields. A value that is missing or
// of the wrong type keeps the field's current value. An answer that is no
// object is a failure.
export function readPreferences(answer: unknown, current: Preferences): Preferences {
  const object = asObject(answer)
  if (!object) throw new Error('the preferences answer is not an object')
  return {
    downloadServer: asText(object.downloadServer, current.downloadServer),
    downloadLocation: asText(object.downloadLocation, current.downloadLocation),
    shouldDeleteRar: asFlag(object.shouldDeleteRar, current.shouldDeleteRar),
    downloadManualOnly: asFlag(object.downloadManualOnly, current.downloadManualOnly),
    sortingOrder: asText(object.sortingOrder, current.sortingOrder),
  }
}

// The answer of download_servers: the entries with a text id and label.
export function readServers(answer: unknown): DownloadServer[] {
  if (!Array.isArray(answer)) throw new Error('the server list is not an array')
  const servers: DownloadServer[] = []
  for (const entry of answer) {
    const object = asObject(entry)
    if (object && typeof object.id === 'string' && typeof object.label === 'string') {
      servers.push({ id: object.id, label: object.label })
    }
  }
  return servers
}

// Exactly the five keys, as the fields hold them (sortingOrder is not shown
// and goes back as it was read).
export function preferencesToStore(fields: Preferences): Preferences {
  return {
    downloadServer: fields.downloadServer,
    downloadLocation: fields.downloadLocation,
    shouldDeleteRar: fields.shouldDeleteRar,
    downloadManualOnly: fields.downloadManualOnly,
    sortingOrder: fields.sortingOrder,
  }
}

// Storing is allowed only when downloads_in_progress answers false; a
// failure to ask allows it (and is logged by the caller).
export function mayStore(inProgressAnswer: unknown): boolean {
  return inProgressAnswer === false
}

export interface SubmitDeps {
  downloadsInProgress: () => Promise<unknown>
  setPreferences: (preferences: Preferences) => Promise<unknown>
  log: (level: string, message: string) => void
}

export type SubmitOutcome = 'stored' | 'refused' | 'store-failed' | 'not-read'

// OK: ask again whether downloads run; when they do, store nothing.
// Otherwise store the five keys. Fields that were never filled from the
// host are not stored either: that would overwrite every saved setting
// (and the collection's sort order) with blanks.
export async function submitPreferences(fields: Preferences, read: boolean, deps: SubmitDeps): Promise<SubmitOutcome> {
  let allowed = true
  try {
    allowed = mayStore(await deps.downloadsInProgress())
  } catch (failure) {
    deps.log(PREFERENCE_ERROR, `cannot read the download state: ${errorText(failure)}`)
  }
  if (!allowed) return 'refused'
  if (!read) {
    deps.log(PREFERENCE_ERROR, 'cannot store the preferences: they could not be read')
    return 'not-read'
  }
  try {
    await deps.setPreferences(preferencesToStore(fields))
    return 'stored'
  } catch (failure) {
    deps.log(PREFERENCE_ERROR, `cannot store the preferences: ${errorText(failure)}`)
    return 'store-failed'
  }
}
