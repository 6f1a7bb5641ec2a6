#pragma once
// The shared state of the database: where its file is. Each command or
// worker run opens its own connection to it.
#include <filesystem>

namespace vkcm {

struct DbState {
  std::filesystem::path path;
};

}  // namespace vkcm
