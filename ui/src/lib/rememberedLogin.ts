// The remembered login: account name and flag in the meta table, the
// password in the keyring.
import { dbSetMeta } from '../host/commands'

// At sign-out: the login is no longer remembered.
export async function forgetLogin(): Promise<void> {
  await dbSetMeta('login_rememberme', '0')
  await dbSetMeta('login_account', '')
}
