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
// before; the first failure ends it. The keyring keeps the password of this
// account only: one kept for another account is forgotten.
export async function rememberLogin(account: string, password: string): Promise<void> {
  await dbSetMeta('login_account', account)
  await dbSetMeta('login_rememberme', '1')
  await setSavedPassword(account, password)
}

// The account whose password the keyring holds for us: the remembered
// account while "login_rememberme" says so, else null.
async function rememberedAccount(): Promise<string | null> {
  const flag = await readMetaText('login_rememberme')
  if (flag !== '1' && flag !== 'true') return null
  const account = await readMetaText('login_account')
  return account === null || account === '' ? null : account
}

// After a login with "Remember Me" unticked. The keyring is touched only
// when this account's password was remembered: it is forgotten (storing
// the empty password removes it), then the login is no longer remembered. Any other plain sign-in leaves the keyring alone, so a locked
// keyring does not ask to be unlocked at every sign-in.
export async function forgetSavedPassword(account: string): Promise<void> {
  if (account === '' || (await rememberedAccount()) !== account) return
  await setSavedPassword(account, '')
  await dbSetMeta('login_rememberme', '0')
}

// At sign-out: the login is no longer remembered, and a remembered
// password is forgotten; without one the keyring is not touched. Every
// step is tried; the first failure is passed on at the end.
export async function forgetLogin(): Promise<void> {
  const failures: unknown[] = []
  const attempt = async (step: () => Promise<unknown>) => {
    try {
      await step()
    } catch (reason) {
      failures.push(reason)
    }
  }
  let remembered: string | null = null
  await attempt(async () => {
    remembered = await rememberedAccount()
  })
  await attempt(() => dbSetMeta('login_rememberme', '0'))
  await attempt(() => dbSetMeta('login_account', ''))
  if (remembered !== null) {
    const who: string = remembered
    await attempt(() => setSavedPassword(who, ''))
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
