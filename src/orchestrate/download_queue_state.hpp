#pragma once
// The shared state of the download queue: the pause flag, the libraries
// running (each with its cancel flag) and waiting, and whether the runner
// is active.
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>

#include "lib/guarded.hpp"
#include "lib/shared_flag.hpp"

namespace vkcm {

using ActiveLibraries = Guarded<std::unordered_map<std::int64_t, SharedFlag>>;  // "download queue"
using QueuedLibraries = Guarded<std::deque<std::int64_t>>;                      // "download queue"

struct DownloadQueueState {
  SharedFlag paused = new_shared_flag();
  std::shared_ptr<ActiveLibraries> active = std::make_shared<ActiveLibraries>();
  std::shared_ptr<QueuedLibraries> queued = std::make_shared<QueuedLibraries>();
  SharedFlag runner_active = new_shared_flag();
};

}  // namespace vkcm
