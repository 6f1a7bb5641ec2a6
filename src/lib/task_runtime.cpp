#include "lib/task_runtime.hpp"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "lib/host_text.hpp"

namespace vkcm {
namespace {
std::mutex g_mutex;
std::condition_variable g_idle;
std::size_t g_running = 0;
}  // namespace

void TaskRuntime::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(g_mutex);
    ++g_running;
  }
  std::thread([fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (const std::exception& e) {
      print_stderr_line(std::string("task ended with an exception: ") + e.what());
    } catch (...) {
      std::fprintf(stderr, "task ended with an unknown exception\n");
    }
    fn = nullptr;  // release captures before the task counts as ended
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

}  // namespace vkcm
