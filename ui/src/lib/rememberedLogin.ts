// The remembered login: account name and flag in the meta table, the
// password in the keyring.
import { dbGetMeta, dbSetMeta, getSavedPassword, setSavedPassword } from '../host/commands'
import { asObject, asOptionalText } from './coercion'

export interface RememberedLogin {
  account: string
  // null: only the account name is remembered.
  password: string | null
}

async function readMetaText(key: string): Promise<string | null> {
  const row = asObject(await dbGetMeta(key))
  return row ? asOptionalText(row.meta_value) : null
}

// After a login with "Remember Me" ticked. Each step waits for the one
// before; the first failure ends it.
export async function rememberLogin(account: string, password: string): Promise<void> {
  await dbSetMeta('login_account', account)
  await dbSetMeta('login_rememberme', '1')
  await setSavedPassword(account, password)
}

// Overwrites the keyring entry of the account with the empty password,
// which counts as none.
export async function clearSavedPassword(account: string): Promise<void> {
  if (account === '') return
  await setSavedPassword(account, '')
}

// At sign-out: the login is no longer remembered and the saved password of
// the account (the remembered one when none is given) is overwritten. Every
// step is tried; the first failure is passed on at the end.
export async function forgetLogin(account?: string): Promise<void> {
  const failures: unknown[] = []
  const attempt = async (step: () => Promise<unknown>) => {
    try {
      await step()
    } catch (reason) {
      failures.push(reason)
    }
  }
  let name: string | null = account ?? null
  if (name === null) {
    await attempt(async () => {
      name = await readMetaText('login_account')
    })
  }
  await attempt(() => dbSetMeta('login_rememberme', '0'))
  await attempt(() => dbSetMeta('login_account', ''))
  if (name) {
    const who = name
    await attempt(() => clearSavedPassword(who))
  }
  if (failures.length > 0) throw failures[0]
}

// What the last remembered login left: nothing, the account name alone, or
// the account with its password (the empty password counts as none).
export async function readRememberedLogin(): Promise<RememberedLogin | null> {
  const account = await readMetaText('login_account')
  if (account === null || account === '') return null
  const flag = await readMetaText('login_rememberme')
  if (flag !== '1' && flag !== 'true') return { account, password: null }
  const saved = await getSavedPassword(account)
  const password = typeof saved === 'string' && saved !== '' ? saved : null
  return { account, password }
}
