#pragma once
// What a release says it is: the application, its version and its platform,
// as one line "velmora-manager 2.1.0 linux-x86_64". The release script
// writes that line as the signature's trusted comment (signed with the
// release) and into the release marker file at the archive's top, and the
// updater installs a release only when both name what was announced.
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace vkcm::updater {

inline constexpr std::string_view kReleaseApplication = "velmora-manager";

struct ReleaseIdentity {
  std::string version;   // exactly as the manifest announced it
  std::string platform;  // this build's platform key
};

// A text from the manifest, the signature or a release as it may appear in
// an error: control characters escaped and a long text cut short.
std::string shown(std::string_view text);

// "velmora-manager {version} {platform}".
std::string release_identity_line(const ReleaseIdentity& identity);

// Checks that `line`, read from `source` (such as "the release marker"),
// names this application and exactly `expected`; the error names the part
// that differs.
Result<void> check_release_identity(std::string_view source, std::string_view line, const ReleaseIdentity& expected);

}  // namespace vkcm::updater
