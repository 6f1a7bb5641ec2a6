#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-pre][+build]) and their precedence.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vkcm::updater {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty: a release
};

// None when the text is not a semantic version (build metadata is accepted
// and ignored; leading zeros are refused as the rules require).
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: build metadata does not count; a pre-release sorts before its
// release; identifiers compare numerically when both are numbers, else as
// ASCII text, numbers before text, a shorter list first when all else ties.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace vkcm::updater
