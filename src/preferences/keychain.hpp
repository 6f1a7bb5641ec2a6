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

}  // namespace vkcm
