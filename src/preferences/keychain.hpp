#pragma once
#include <memory>

#include "app_states.hpp"

namespace vkcm {

// The desktop keyring (Secret Service, through libsecret). Items are
// generic passwords keyed by service name and account. Without a Secret
// Service every operation fails with "keychain error: {}"; a password is
// never kept anywhere else.
std::shared_ptr<CredentialBackend> make_system_keychain();

}  // namespace vkcm
