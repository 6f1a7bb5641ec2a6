/*
 * Checks that a TaskLane limits how many tasks run at once, keeps their order with one worker and
 * survives tasks that throw. Tasks capture locals by reference, so each test calls wait_idle
 * before reading the results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "lib/task_runtime.hpp"

using namespace vkcm;

TEST(TaskLane, RunsEveryTaskInOrderOnAtMostItsWorkers) {
  TaskLane lane(3);
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::vector<int> started;
  for (int i = 0; i < 30; ++i) {
    lane.spawn([&, i] {
      std::unique_lock lock(m);
      started.push_back(i);
      cv.notify_all();
      // Waiting gives up the mutex but keeps the worker busy, so the count of started tasks stops
      // at 3 until `open` is set.
      cv.wait(lock, [&] { return open; });
    });
  }
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return started.size() == 3; }));
  }
  // The 27 waiting tasks hold no thread.
  EXPECT_EQ(TaskRuntime::running(), 3u);
  EXPECT_EQ(lane.running(), 3u);
  {
    std::lock_guard lock(m);
    open = true;
  }
  cv.notify_all();
  TaskRuntime::wait_idle();
  ASSERT_EQ(started.size(), 30u);
  EXPECT_EQ(lane.most_running(), 3u);
  EXPECT_EQ(lane.running(), 0u);
  // A lane with one worker keeps the order in which tasks came.
  TaskLane single(1);
  // Needs no mutex: one worker runs the tasks one after another, and the vector is read after
  // wait_idle.
  std::vector<int> order;
  for (int i = 0; i < 20; ++i) single.spawn([&, i] { order.push_back(i); });
  TaskRuntime::wait_idle();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order.at(i), i);
}

TEST(TaskLane, ATaskThatThrowsLeavesTheLaneWorking) {
  TaskLane lane(1);
  std::atomic<int> ran{0};
  lane.spawn([] { throw std::runtime_error("boom"); });
  // Not derived from std::exception, so a handler for that type alone would miss it.
  lane.spawn([] { throw 42; });
  lane.spawn([&] { ++ran; });
  TaskRuntime::wait_idle();
  EXPECT_EQ(ran.load(), 1);
  // Idle again: the next task starts a worker afresh.
  lane.spawn([&] { ++ran; });
  TaskRuntime::wait_idle();
  EXPECT_EQ(ran.load(), 2);
}
