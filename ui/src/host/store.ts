// Checks applied to every store reply, the rejected-session flag, and the
// rule by which a failed operation becomes a support-log line.
import { ref } from 'vue'
import { asObject, errorText, type JsonObject } from '../lib/coercion'
import { logMessage } from './commands'

export class UnauthorizedError extends Error {
  constructor() {
    super('the shipvault rejected the session (status "invalid", code "unauthorized")')
    this.name = 'UnauthorizedError'
  }
}

// Raised by any store reply that rejects the session; never cleared while
// the page lives.
export const unauthorizedFlag = ref(false)

export function raiseUnauthorized(): UnauthorizedError {
  unauthorizedFlag.value = true
  void logMessage(null, 'unauthorized access')
  return new UnauthorizedError()
}

export function checkStoreReply(reply: unknown): JsonObject {
  const object = asObject(reply)
  if (object && object.status === 'invalid' && object.code === 'unauthorized') throw raiseUnauthorized()
  if (!object) throw new Error('shipvault reply is not a JSON object')
  return object
}

export function storeResult(reply: unknown): JsonObject {
  const result = asObject(checkStoreReply(reply).result)
  if (!result) throw new Error("shipvault reply has no 'result' object")
  return result
}

// Runs the operation; a failure other than a rejected session is written as
// "{name} failed: {error}" under the level word, then passed on.
export async function loggedOperation<T>(level: string, name: string, operation: () => Promise<T>): Promise<T> {
  try {
    return await operation()
  } catch (failure) {
    if (!(failure instanceof UnauthorizedError)) void logMessage(level, `${name} failed: ${errorText(failure)}`)
    throw failure
  }
}
