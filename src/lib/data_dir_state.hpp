#pragma once
// The application's private data folder, as start-up made it.
#include <filesystem>

namespace vkcm {

struct DataDirState {
  std::filesystem::path path;
};

}  // namespace vkcm
