#include <gtest/gtest.h>

#include <vector>

#include <glib.h>

#include "lib/quiet_heap_trim.hpp"

using namespace vkcm;

namespace {

// When each trim ran (monotonic microseconds).
std::vector<gint64> trims;
void record_trim() { trims.push_back(g_get_monotonic_time()); }

// Runs the default main context for `ms` milliseconds, or until a trim ran
// when `until_trim`.
void run_for(unsigned ms, bool until_trim = false) {
  const gint64 until = g_get_monotonic_time() + static_cast<gint64>(ms) * 1000;
  while (g_get_monotonic_time() < until && !(until_trim && !trims.empty())) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
}

constexpr gint64 kQuietUs = QuietHeapTrim::kQuietMs * 1000;

}  // namespace

TEST(QuietHeapTrim, TrimsOnceABurstHasBeenQuietForASecond) {
  struct Case {
    const char* what;
    unsigned messages;
    std::size_t bytes_each;
    bool trims;
  };
  const Case cases[] = {
      {"a few small messages", 20, 100, false},
      {"256 small messages", 256, 10, true},
      {"one message of 1 MiB", 1, 1024 * 1024, true},
  };
  for (const Case& c : cases) {
    trims.clear();
    QuietHeapTrim trim(&record_trim);
    // Read before the last message passes, so that a thread preempted
    // between the two cannot make the quiet look shorter than it was.
    gint64 last = 0;
    for (unsigned i = 0; i < c.messages; ++i) {
      last = g_get_monotonic_time();
      trim.passed(c.bytes_each);
    }
    run_for(c.trims ? 10000 : 1500, true);
    run_for(300);
    ASSERT_EQ(trims.size(), c.trims ? 1u : 0u) << c.what;
    if (c.trims) {
      EXPECT_GE(trims[0] - last, kQuietUs) << c.what;
    }
  }
}

TEST(QuietHeapTrim, TrafficDuringTheWaitPutsTheTrimOffAndNothingRunsAfterItGoes) {
  trims.clear();
  {
    QuietHeapTrim trim(&record_trim);
    trim.passed(2 * 1024 * 1024);
    run_for(300);
    const gint64 last = g_get_monotonic_time();
    trim.passed(10);
    run_for(10000, true);
    ASSERT_EQ(trims.size(), 1u);
    EXPECT_GE(trims[0] - last, kQuietUs);
    // A new burst, and the trimmer goes before it is quiet.
    trim.passed(2 * 1024 * 1024);
  }
  run_for(1500);
  EXPECT_EQ(trims.size(), 1u);
}
