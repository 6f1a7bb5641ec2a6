#pragma once
// "version.lib": which product and version a library folder holds.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/result.hpp"

namespace vkcm::extract {

struct VersionFile {
  std::int64_t prod_num = 0;
  std::string name;
  std::string version;
  std::string display_version;

  bool operator==(const VersionFile&) const = default;
};

inline constexpr const char* kVersionFileName = "version.lib";

// The compact JSON text (keys prod_num, name, version, display_version).
// Throws nlohmann's type_error for text that is not UTF-8.
std::string serialize_version_file(const VersionFile& file);

// Parses the file's text: object (any key order, versions optional) or
// array (two to four values). The error is the reader's message.
Result<VersionFile> parse_version_file(const std::string& text);

// None when "version.lib" does not exist in `folder`.
Result<std::optional<VersionFile>> load_version_file(const std::filesystem::path& folder);

// Writes `folder`/"version.lib" (the folder is not created) and answers its
// path. The file is replaced atomically: a failed write leaves the old one.
Result<std::filesystem::path> write_version_file(const std::filesystem::path& folder, const VersionFile& file);

// Removes what an interrupted write_version_file left in `folder`: its
// temporaries of processes that have ended. Answers the paths it removed.
std::vector<std::filesystem::path> remove_version_file_temporaries(const std::filesystem::path& folder);

VersionFile fill_version_file_defaults(VersionFile file, const std::string& name, const std::string& version,
                                       const std::string& display_version);

}  // namespace vkcm::extract
