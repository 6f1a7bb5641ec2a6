#pragma once
// The shared state of the download queue: the pause flag, the libraries
// running (each with its cancel flag and the gate of its writes) and
// waiting, and whether the runner is active.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "lib/guarded.hpp"
#include "lib/shared_flag.hpp"

namespace vkcm {

// Between a running library's database writes and its removal. The worker
// writes only under `mutex` and only while `removed` is false; the removal
// sets `removed` under the same mutex before it deletes the rows, so no
// write of the run lands after it. `closed` is set when the run has ended:
// a removal then cleans up by itself; before that it leaves in `leftovers`
// the files that the run deletes when it ends.
struct RunGate {
  std::mutex mutex;
  bool removed = false;
  bool closed = false;
  std::vector<std::filesystem::path> leftovers;
};

// A library in `active`: its cancel flag and its gate.
struct ActiveRun {
  SharedFlag cancel;
  std::shared_ptr<RunGate> gate;
};

using ActiveLibraries = Guarded<std::unordered_map<std::int64_t, ActiveRun>>;  // "download queue"
using QueuedLibraries = Guarded<std::deque<std::int64_t>>;                     // "download queue"

struct DownloadQueueState {
  SharedFlag paused = new_shared_flag();
  std::shared_ptr<ActiveLibraries> active = std::make_shared<ActiveLibraries>();
  std::shared_ptr<QueuedLibraries> queued = std::make_shared<QueuedLibraries>();
  SharedFlag runner_active = new_shared_flag();
};

}  // namespace vkcm
