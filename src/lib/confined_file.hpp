#pragma once
// Opening a file named by the page inside one folder, and nowhere else.
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/file_descriptor.hpp"
#include "lib/result.hpp"

namespace vkcm {

// Opens the regular file at `absolute_path` for reading when it lies inside
// `root`: no NUL, no "..", no path outside the root, and no symbolic link on
// the way that leads out of it (resolved by the kernel beneath the root).
Result<FileDescriptor> open_confined(const std::filesystem::path& root, std::string_view absolute_path);

}  // namespace vkcm
