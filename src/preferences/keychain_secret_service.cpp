#include "keychain.hpp"

namespace vkcm {

namespace {
class UnavailableKeychain final : public CredentialBackend {
 public:
  Result<std::optional<std::string>> get_password(const std::string&, const std::string&) override {
    return fail("keychain error: no keyring support in this build");
  }
  Result<void> set_password(const std::string&, const std::string&, const std::string&) override {
    return fail("keychain error: no keyring support in this build");
  }
};
}  // namespace

std::shared_ptr<CredentialBackend> make_system_keychain() { return std::make_shared<UnavailableKeychain>(); }

}  // namespace vkcm
