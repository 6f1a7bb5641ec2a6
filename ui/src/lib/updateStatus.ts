// Reading the self-update status the host answers and sends with
// "update://progress", and the update dialog's rules built on it.
import type { UpdateState, UpdateStatus } from '../host/types'
import { asObject, asOptionalNumber, asText } from './coercion'

export const UPDATE_ERROR = 'UPDATE ERROR'

// Shown while a check runs.
export function checkingStatus(): UpdateStatus {
  return { state: { state: 'checking' }, message: 'Checking for updates…', offersRestart: false }
}

function readState(value: unknown): UpdateState | null {
  const object = asObject(value)
  if (!object) return null
  switch (object.state) {
    case 'checking':
    case 'upToDate':
    case 'readyToRestart':
      return { state: object.state }
    case 'available':
      return { state: 'available', version: asText(object.version), notes: asText(object.notes) }
    case 'downloading':
      return {
        state: 'downloading',
        downloaded: asOptionalNumber(object.downloaded) ?? 0,
        total: asOptionalNumber(object.total),
      }
    default:
      return null
  }
}

// An UpdateStatus, or null when the value is not one.
export function readUpdateStatus(value: unknown): UpdateStatus | null {
  const object = asObject(value)
  if (!object) return null
  const state = readState(object.state)
  if (!state) return null
  return { state, message: asText(object.message), offersRestart: object.offersRestart === true }
}

// Opening the dialog checks again unless something is under way or done
// that a new check would hide.
export function checksOnOpen(busy: boolean, status: UpdateStatus | null): boolean {
  if (busy) return false
  const state = status?.state.state
  return state !== 'downloading' && state !== 'readyToRestart'
}

// The release notes to show: only for an available release with notes.
export function releaseNotes(status: UpdateStatus | null): string {
  return status?.state.state === 'available' ? status.state.notes : ''
}
