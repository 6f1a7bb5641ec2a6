// Signing in at the store: the password step, the one-time code, and saving
// the account's library list once signed in.
import {
  apiGetLibs,
  apiLogin,
  apiResendOtp,
  apiVerifyOtp,
  dbUpsertLibraries,
  logMessage,
} from '../host/commands'
import { checkStoreReply, loggedOperation, storeResult, unauthorizedFlag } from '../host/store'
import type { ApiAuth, LibraryRecord, Session, UserInfo } from '../host/types'
import { asNumber, asObject, asSafeId, asText, errorText, isTrue, type JsonObject } from './coercion'
import { forgetSavedPassword, rememberLogin } from './rememberedLogin'

export type LoginOutcome =
  | { kind: 'rejected'; error: string }
  | { kind: 'otp-required'; session: Session; phone: string }
  | { kind: 'logged-in'; session: Session }

// Reads the `result` object of a login reply.
export function readLoginResult(result: JsonObject): LoginOutcome {
  const error = asText(result.error)
  if (!isTrue(result.loggedin)) return { kind: 'rejected', error }
  const info = asObject(result.userinfo)
  const userId = info ? asSafeId(info.user_id) : null
  if (!info || userId === null) return { kind: 'rejected', error }
  const userinfo: UserInfo = {
    user_id: userId,
    firstname: asText(info.firstname),
    secret: asText(info.secret),
    authy_id: asText(info.authy_id),
    phone: asText(info.phone),
    points: asNumber(info.points, 0),
  }
  const session: Session = { userinfo, auth: { secret: userinfo.secret, userId } }
  if (isTrue(result.perform2fa) && userinfo.authy_id !== '') {
    return { kind: 'otp-required', session, phone: userinfo.phone }
  }
  return { kind: 'logged-in', session }
}

export async function loginWithPassword(username: string, password: string): Promise<LoginOutcome> {
  const result = await loggedOperation('LOGIN ERROR', 'login', async () => storeResult(await apiLogin(username, password)))
  return readLoginResult(result)
}

export async function verifyOneTimeCode(session: Session, code: string): Promise<{ verified: boolean; error: string }> {
  const result = await loggedOperation('LOGIN ERROR', 'verifyOTP', async () =>
    storeResult(await apiVerifyOtp(session.auth, code, session.userinfo.authy_id)),
  )
  return { verified: isTrue(result.verified), error: asText(result.error) }
}

export async function resendOneTimeCode(session: Session): Promise<{ sent: boolean; error: string }> {
  const result = await loggedOperation('LOGIN ERROR', 'resendOTP', async () =>
    storeResult(await apiResendOtp(session.auth, session.userinfo.authy_id)),
  )
  return { sent: isTrue(result.sent), error: asText(result.error) }
}

// One element of the store's library list, or null when it has no usable
// product number.
export function readLibraryRecord(value: unknown): LibraryRecord | null {
  const lib = asObject(value)
  const prodNum = lib ? asSafeId(lib.prod_num) : null
  if (!lib || prodNum === null) return null
  return {
    prod_num: prodNum,
    prod_name: asText(lib.prod_name),
    date: asNumber(lib.date, 0),
    serial_no: asText(lib.serial_no),
    download_code: asText(lib.download_code),
    prod_version: asText(lib.prod_version),
    discontinued: asNumber(lib.discontinued, 0),
    display_version: asText(lib.display_version),
    nicnt_name: asText(lib.nicnt_name),
    change_log: asText(lib.change_log),
  }
}

// The records of a libs.php reply; elements without a product number are
// skipped.
export function readLibraryList(reply: unknown): LibraryRecord[] {
  const libs = checkStoreReply(reply).libs
  if (!Array.isArray(libs)) throw new Error("libs.php reply has no 'libs' array")
  const records: LibraryRecord[] = []
  for (const element of libs) {
    const record = readLibraryRecord(element)
    if (record) records.push(record)
  }
  return records
}

// Stores the account's library list; answers how many libraries were
// stored. A failure is written to the support log and passed on.
export async function saveLibraries(auth: ApiAuth): Promise<number> {
  const records = await loggedOperation('LIBRARY ERROR', 'getLibs', async () => readLibraryList(await apiGetLibs(auth)))
  if (records.length === 0) return 0
  await loggedOperation('LIBRARY ERROR', 'addLibrarytoDB', () => dbUpsertLibraries(auth.userId, records))
  return records.length
}

// What a completed login does with the password: keep it in the keyring
// ("Remember Me" ticked), forget a password remembered for the account
// (unticked; see forgetSavedPassword), or leave the remembered login as it
// is (the remembered login itself).
export type RememberChoice = 'remember' | 'forget' | 'keep'

// The bookkeeping of a completed login, before the session is handed on:
// the support-log line, the rejected-session flag cleared, and the
// remembered login. Never fails: a failure is written to the support log.
export async function recordLogin(choice: RememberChoice, account: string, password: string): Promise<void> {
  void logMessage('login', 'New session started')
  unauthorizedFlag.value = false
  if (choice === 'remember') {
    try {
      await rememberLogin(account, password)
    } catch (failure) {
      void logMessage(null, `remember-me failed: ${errorText(failure)}`)
    }
  } else if (choice === 'forget') {
    try {
      await forgetSavedPassword(account)
    } catch (failure) {
      void logMessage(null, `cannot clear the saved password: ${errorText(failure)}`)
    }
  }
}
