#pragma once
#include <memory>
#include <optional>
#include <string>

#include "lib/result.hpp"

namespace vkcm {

// Access to the system's credential store (the desktop keyring).
class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;
  virtual Result<std::optional<std::string>> get_password(const std::string& service,
                                                          const std::string& account) = 0;
  virtual Result<void> set_password(const std::string& service, const std::string& account,
                                    const std::string& password) = 0;
  // Removes the password of every account of the service.
  virtual Result<void> clear_passwords(const std::string& service) = 0;
};

// The shared state of the keyring: the service name items are kept under.
struct KeychainStore {
  std::string service;
  std::shared_ptr<CredentialBackend> backend;
};

// The desktop keyring (Secret Service, through libsecret). Items are
// generic passwords keyed by service name and account. Without a Secret
// Service every operation fails with "keychain error: {}"; a password is
// never kept anywhere else.
std::shared_ptr<CredentialBackend> make_system_keychain();

// Remembers the password of one account: afterwards the keyring holds it
// for `account` and no password of any other account of the service, and
// the empty password leaves none at all (signing in as another account, or
// signing out, forgets the password kept before). An empty account is
// refused before the keyring is touched.
Result<void> remember_password(CredentialBackend& backend, const std::string& service, const std::string& account,
                               const std::string& password);

}  // namespace vkcm
