#pragma once
// Unpacking a release archive (tar, gzip-compressed) into an empty folder.
// Only plain files and folders with relative names are accepted; anything
// else (an absolute name, a ".." step, a link, a device) refuses the whole
// archive.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "lib/result.hpp"

namespace vkcm::updater {

struct UnpackLimits {
  std::uint64_t max_bytes = std::uint64_t{2} << 30;  // unpacked content in total
  std::uint64_t max_entries = 100000;
};

// Unpacks `archive` (held in memory) into `dest`, an existing folder that
// nothing else writes to; an entry that is there already refuses the
// archive. Written files are flushed to disk.
Result<void> unpack_release(std::string_view archive, const std::filesystem::path& dest,
                            const UnpackLimits& limits = {});

}  // namespace vkcm::updater
