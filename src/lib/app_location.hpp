#pragma once
// Where the running application is installed.
#include <filesystem>

#include "lib/result.hpp"

namespace vkcm {

// The running executable's path, read from /proc/self/exe the first time it
// is asked for and remembered: after an update has replaced the application
// folder the process's own link points at the removed old file, while this
// path names the new executable. Relaunching starts this path.
Result<std::filesystem::path> running_executable();

}  // namespace vkcm
