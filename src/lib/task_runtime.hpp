#pragma once
// The task runtime: every task gets a thread of its own, so a task that
// blocks for hours (the queue runner, a folder picker, a stalled request)
// never starves another. Short, numerous tasks of one kind (cover pictures)
// share the few threads of a lane instead. No exception leaves a task
// thread.
#include <cstddef>
#include <functional>
#include <memory>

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

// A lane of tasks run on at most `workers` threads at once, in the order
// they came; a waiting task is a queued closure, not a thread. The threads
// are runtime tasks that end when the lane has nothing left to do, so an
// idle lane holds no thread and wait_idle() covers its tasks.
class TaskLane {
 public:
  explicit TaskLane(std::size_t workers);

  void spawn(std::function<void()> fn);

  // Tasks started and not yet ended, and the most of them at once (tests).
  std::size_t running() const;
  std::size_t most_running() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vkcm
