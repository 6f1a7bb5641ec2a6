#pragma once
// The task runtime: every task gets a thread of its own, so a task that
// blocks for hours (the queue runner, a folder picker, a stalled request)
// never starves another. Blocking work runs on a further thread of its own.
// No exception leaves a task thread.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <optional>
#include <utility>

#include "lib/result.hpp"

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

  // Runs fn on a thread of its own and waits for it. An exception thrown by
  // fn comes back as the error text "{what}".
  template <class F>
  static auto run_blocking(F&& fn) -> Result<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    std::optional<Result<R>> out;
    std::thread worker([&] {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          out.emplace(Result<void>{});
        } else {
          out.emplace(fn());
        }
      } catch (const std::exception& e) {
        out.emplace(fail(std::string("task panicked: ") + e.what()));
      } catch (...) {
        out.emplace(fail("task panicked"));
      }
    });
    worker.join();
    return std::move(*out);
  }
};

}  // namespace vkcm
