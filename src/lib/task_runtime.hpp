#pragma once
// The task runtime: every task gets a thread of its own, so a task that
// blocks for hours (the queue runner, a folder picker, a stalled request)
// never starves another. No exception leaves a task thread.
#include <cstddef>
#include <functional>

namespace vkcm {

class TaskRuntime {
 public:
  // Starts fn on a new detached thread. Exceptions are caught and written to
  // stderr; tasks answer their own failures before that point.
  static void spawn(std::function<void()> fn);

  // Number of spawned tasks that have not yet ended (for tests and shutdown).
  static std::size_t running();
  // Waits until no task runs (tests).
  static void wait_idle();
};

}  // namespace vkcm
