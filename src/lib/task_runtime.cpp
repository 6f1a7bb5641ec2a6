#include "lib/task_runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "lib/host_text.hpp"

namespace vkcm {
namespace {
// The count of running tasks. Task threads are detached, so one may still
// be ending while the process exits: the count outlives static
// destruction (it is never destroyed).
struct TaskCount {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;
};
union Undestroyed {
  TaskCount count;
  Undestroyed() : count() {}
  ~Undestroyed() {}
};
Undestroyed g_tasks;
std::mutex& g_mutex = g_tasks.count.mutex;
std::condition_variable& g_idle = g_tasks.count.idle;
std::size_t& g_running = g_tasks.count.running;

// Runs one task; what it throws is written to stderr and goes no further.
void run_guarded(std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    print_stderr_line(std::string("task ended with an exception: ") + e.what());
  } catch (...) {
    std::fprintf(stderr, "task ended with an unknown exception\n");
  }
  fn = nullptr;  // release captures before the task counts as ended
}
}  // namespace

void TaskRuntime::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(g_mutex);
    ++g_running;
  }
  std::thread([fn = std::move(fn)]() mutable {
    run_guarded(fn);
    std::lock_guard lock(g_mutex);
    if (--g_running == 0) g_idle.notify_all();
  }).detach();
}

std::size_t TaskRuntime::running() {
  std::lock_guard lock(g_mutex);
  return g_running;
}

void TaskRuntime::wait_idle() {
  std::unique_lock lock(g_mutex);
  g_idle.wait(lock, [] { return g_running == 0; });
}

struct TaskLane::Shared {
  const std::size_t workers;
  mutable std::mutex mutex;
  std::deque<std::function<void()>> waiting;
  std::size_t threads = 0;  // workers alive
  std::size_t running = 0;  // tasks inside fn()
  std::size_t most = 0;

  explicit Shared(std::size_t n) : workers(std::max<std::size_t>(n, 1)) {}

  // One worker: takes waiting tasks until there are none, then ends.
  static void work(const std::shared_ptr<Shared>& self) {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(self->mutex);
        if (self->waiting.empty()) {
          --self->threads;
          return;
        }
        fn = std::move(self->waiting.front());
        self->waiting.pop_front();
        self->most = std::max(self->most, ++self->running);
      }
      run_guarded(fn);
      std::lock_guard lock(self->mutex);
      --self->running;
    }
  }
};

TaskLane::TaskLane(std::size_t workers) : shared_(std::make_shared<Shared>(workers)) {}

void TaskLane::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->waiting.push_back(std::move(fn));
    if (shared_->threads >= shared_->workers) return;
    ++shared_->threads;
  }
  TaskRuntime::spawn([self = shared_] { Shared::work(self); });
}

std::size_t TaskLane::running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running;
}

std::size_t TaskLane::most_running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->most;
}

}  // namespace vkcm
