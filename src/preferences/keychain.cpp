/*
 * Clears the service's passwords before storing the new one, so a failed store still forgets the
 * old password, and an empty password stops after the clearing.
 */
#include "preferences/keychain.hpp"

namespace vkcm {

Result<void> remember_password(CredentialBackend& backend, const std::string& service, const std::string& account,
                               const std::string& password) {
  if (account.empty()) return fail("keychain error: the account name is empty");
  if (auto cleared = backend.clear_passwords(service); !cleared) return cleared;
  if (password.empty()) return ok();
  return backend.set_password(service, account, password);
}

}  // namespace vkcm
