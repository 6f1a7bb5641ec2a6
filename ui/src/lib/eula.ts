// The licence agreement: which wordings were accepted is kept in the meta
// table under "eula_accepted" as a JSON object of text digests, each true.
import { dbGetMeta, dbSetMeta, logMessage, readEula } from '../host/commands'
import { asObject, asOptionalText, errorText, type JsonObject } from './coercion'

export const ACCEPTED_KEY = 'eula_accepted'

// SHA-256 of the text's UTF-8 bytes, as 64 lower-case hexadecimal digits.
export async function agreementDigest(text: string): Promise<string> {
  const subtle = globalThis.crypto?.subtle
  if (!subtle) throw new Error('no SHA-256 digest is available in this page')
  const digest = await subtle.digest('SHA-256', new TextEncoder().encode(text))
  return Array.from(new Uint8Array(digest), (byte) => byte.toString(16).padStart(2, '0')).join('')
}

// The stored value parsed as a JSON object, or null (absent, not JSON, not
// an object).
function acceptedObject(stored: string | null): JsonObject | null {
  if (stored === null) return null
  try {
    return asObject(JSON.parse(stored))
  } catch {
    return null
  }
}

// Whether the agreement with this digest still has to be accepted.
// Without a digest (the text could not be read or hashed) it always is.
export function agreementNeeded(stored: string | null, digest: string): boolean {
  if (digest === '') return true
  const accepted = acceptedObject(stored)
  return !(accepted && Object.prototype.hasOwnProperty.call(accepted, digest) && accepted[digest] === true)
}

// The new stored value once the agreement with this digest is accepted: the
// earlier digests are kept, the new one goes after them.
export function mergeAccepted(stored: string | null, digest: string): string {
  const accepted = acceptedObject(stored) ?? {}
  // defineProperty rather than assignment: a member named "__proto__" stays
  // an ordinary member.
  Object.defineProperty(accepted, digest, { value: true, enumerable: true, writable: true, configurable: true })
  return JSON.stringify(accepted)
}

async function readStoredValue(): Promise<string | null> {
  const row = asObject(await dbGetMeta(ACCEPTED_KEY))
  return row ? asOptionalText(row.meta_value) : null
}

export interface AgreementCheck {
  text: string
  digest: string
  needed: boolean
}

// Reads the agreement and whether its present wording is accepted. Never
// fails: each failure is written to the support log and the check goes on.
export async function checkAgreement(): Promise<AgreementCheck> {
  let text = ''
  let digest = ''
  let readable = true
  try {
    const answer: unknown = await readEula()
    if (typeof answer !== 'string') throw new Error('the agreement is not a text')
    text = answer
  } catch (failure) {
    readable = false
    void logMessage('EULA ERROR', `cannot read the agreement: ${errorText(failure)}`)
  }
  if (readable) {
    try {
      digest = await agreementDigest(text)
    } catch (failure) {
      digest = ''
      void logMessage('EULA ERROR', `cannot hash the agreement: ${errorText(failure)}`)
    }
  }
  let stored: string | null = null
  try {
    stored = await readStoredValue()
  } catch (failure) {
    void logMessage('EULA ERROR', `cannot read the accepted agreement: ${errorText(failure)}`)
  }
  return { text, digest, needed: agreementNeeded(stored, digest) }
}

// Records the acceptance of the wording with this digest. With an empty
// digest nothing is stored (the agreement is asked for again next time).
// Never fails: a failure is written to the support log.
export async function storeAcceptance(digest: string): Promise<void> {
  if (digest === '') return
  try {
    const stored = await readStoredValue()
    await dbSetMeta(ACCEPTED_KEY, mergeAccepted(stored, digest))
  } catch (failure) {
    await logMessage('EULA ERROR', `cannot store the accepted agreement: ${errorText(failure)}`)
  }
}
