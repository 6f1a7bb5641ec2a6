#pragma once
#include <memory>

#include "app_states.hpp"

namespace vkcm {

// The desktop keyring (Secret Service).
std::shared_ptr<CredentialBackend> make_system_keychain();

}  // namespace vkcm
