// The library queue and its commands, driven through the command table with
// a scripted worker in place of the product worker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "../download/download_fixture.hpp"
#include "command_harness.hpp"
#include "db/db_state.hpp"
#include "download/download_registry.hpp"
#include "lib/task_runtime.hpp"
#include "orchestrate/download_queue.hpp"
#include "orchestrate/download_queue_state.hpp"

namespace vkcm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Behaves like a worker towards the queue: registers its library as active,
// runs until released or stopped by a flag, unregisters, answers.
class ScriptedWorker {
 public:
  // The start is recorded before the product is registered, so wait_started can return while the
  // registration is still ahead. A test that needs the registration itself has to poll for it. The
  // finish is recorded after unregistering, so when wait_finished returns, this run no longer
  // holds its product in the queue state.
  Result<LibraryOutcome> run(AppContext& app, const std::shared_ptr<DownloadState>& downloads,
                             const std::shared_ptr<DownloadQueueState>& queue, const std::shared_ptr<DbState>&,
                             std::int64_t prod, ResumeKind kind) {
    std::function<void(std::int64_t)> before;
    {
      std::lock_guard lock(m_);
      started_.push_back(prod);
      // Counting up and taking the peak under one lock makes max_running_ exact: two overlapping
      // runs give 2, and a strictly serial runner leaves it at 1.
      max_running_ = std::max(max_running_, ++running_);
      // The callback is copied under the lock and called after the lock is released. It may block
      // for as long as a test likes, and holding m_ meanwhile would block the other methods of
      // this class.
      before = before_register_;
      cv_.notify_all();
    }
    if (before) before(prod);
    // The flag is shared with the queue state, so a removal or pause from another thread shows up
    // here. It can be true already if the product was removed before this point.
    SharedFlag flag = register_active_product(*queue, prod);
    SharedFlag file_flag;
    // Products without a set_file entry keep a null file_flag, which is why later uses test the
    // pointer before loading it.
    if (file_of_.count(prod)) file_flag = register_file_download(*downloads->registry, file_of_.at(prod));
    {
      std::lock_guard lock(m_);
      // The value is kept from before the hold, so a test can tell a stop that came before the
      // registration from one that came while the run was held.
      flag_at_register_[prod] = flag->load();
    }
    // A file in transfer sees only its own flag until its next chunk.
    const bool slow_to_stop = [&] {
      // The lambda is called on the spot so that the lock ends with it. The answer is fixed for
      // the whole run, and a later call to slow_to_stop affects the next run.
      std::lock_guard lock(m_);
      return slow_to_stop_.count(prod) > 0;
    }();
    // The order of the checks matters: a slow product sees nothing, a product with a file sees
    // that file's flag alone, and the rest see their own flag or the global pause. No lock is
    // taken here, so the same lambda works inside the hold loop, where m_ is held, and after it,
    // where it is not.
    auto stopped = [&] {
      if (slow_to_stop) return false;
      if (file_flag) return file_flag->load();
      return flag->load() || queue->paused->load();
    };
    {
      // Flags are atomics set from other threads: poll them while held.
      std::unique_lock lock(m_);
      // The limit is counted from the start of the hold, not from the start of the run, so time
      // spent in the before_register callback does not use it up.
      const auto deadline = std::chrono::steady_clock::now() + hold_limit_;
      while (held_.count(prod) && !stopped() && std::chrono::steady_clock::now() < deadline)
        cv_.wait_for(lock, 2ms);
    }
    // The product flag is read once more on its own because stopped() hides it for slow products
    // and for products with a file. Without this a slow product released after a removal would
    // answer as installed.
    const bool was_stopped = stopped() || flag->load();
    // Taken apart from was_stopped so that a test can prove the file's own flag was set, not just
    // the product's.
    const bool file_stopped = file_flag && file_flag->load();
    if (file_flag) unregister_file_download(*downloads->registry, file_of_.at(prod));
    // This comes before the finish is recorded and notified. The other way round, a test woken by
    // wait_finished could still find the product active.
    unregister_active_product(*queue, prod);
    LibraryStateTracker t;
    t.shell = &app.shell;
    t.prod_num = prod;
    t.resume_kind = kind;
    std::optional<std::string> error;
    {
      std::lock_guard lock(m_);
      --running_;
      finished_.push_back(prod);
      stopped_by_flag_[prod] = was_stopped;
      file_stopped_[prod] = file_stopped;
      // A configured error wins over both other answers, even when the run was also stopped.
      if (errors_.count(prod)) error = errors_.at(prod);
      cv_.notify_all();
    }
    if (error) return fail(*error);
    if (was_stopped) return paused_outcome(t);
    // installed_outcome reports installed for a tracker in the Installed state, so the state has
    // to be set first. Product 1 then answers with the location "/lib/1".
    t.state = LibraryState::Installed;
    return installed_outcome(t, "/lib/" + std::to_string(prod));
  }

  // Has to be called before the run reaches its hold loop, since a product not in the set then
  // passes straight through. The entry stays after a stop by flag, and a second run of the same
  // product is held again unless release was called.
  void hold(std::int64_t p) {
    std::lock_guard lock(m_);
    held_.insert(p);
  }
  void release(std::int64_t p) {
    std::lock_guard lock(m_);
    held_.erase(p);
    cv_.notify_all();
  }
  // The entry is not used up by a run and reset does not clear it, so later runs of the product
  // fail with the same text.
  void fail_with(std::int64_t p, std::string text) {
    std::lock_guard lock(m_);
    errors_[p] = std::move(text);
  }
  // To be called before the download starts, because the worker reads this map without taking the
  // lock.
  void set_file(std::int64_t p, std::string file_id) { file_of_[p] = std::move(file_id); }
  // A held product that sees no flag until it is released, as a transfer
  // whose next chunk is slow to come; then it ends stopped if a flag is set.
  void slow_to_stop(std::int64_t p) {
    std::lock_guard lock(m_);
    slow_to_stop_.insert(p);
  }
  // The callback is run for whichever product the runner takes next, on the runner's thread, so it
  // has to check the product number itself if it is meant for one library.
  void before_register(std::function<void(std::int64_t)> f) {
    std::lock_guard lock(m_);
    before_register_ = std::move(f);
  }
  // Held products wait for release or a flag; with a limit they give up
  // after it (a lost stop shows as a run that was not stopped).
  void set_hold_limit(std::chrono::milliseconds limit) { hold_limit_ = limit; }

  // Counts the recorded starts of the product, so times = 2 waits for a second run. Gives up after
  // 30 s and returns false, which makes a stuck queue a failed assertion instead of a hang.
  bool wait_started(std::int64_t p, std::size_t times = 1) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 30s, [&] { return std::count(started_.begin(), started_.end(), p) >= (long)times; });
  }
  bool wait_finished(std::int64_t p) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 30s, [&] { return std::count(finished_.begin(), finished_.end(), p) > 0; });
  }
  std::vector<std::int64_t> started() {
    std::lock_guard lock(m_);
    return started_;
  }
  int max_running() {
    std::lock_guard lock(m_);
    return max_running_;
  }
  // A product that has not registered also reads as false, so a false answer alone does not prove
  // that the run took place. The same holds for the two queries below.
  bool flag_at_register(std::int64_t p) {
    std::lock_guard lock(m_);
    return flag_at_register_[p];
  }
  bool stopped_by_flag(std::int64_t p) {
    std::lock_guard lock(m_);
    return stopped_by_flag_[p];
  }
  bool file_stopped(std::int64_t p) {
    std::lock_guard lock(m_);
    return file_stopped_[p];
  }
  // Clears the records of runs but leaves the holds, errors and max_running_. The peak therefore
  // spans all rounds of a stress test.
  void reset() {
    std::lock_guard lock(m_);
    started_.clear();
    finished_.clear();
    stopped_by_flag_.clear();
    flag_at_register_.clear();
  }

 private:
  // Guards the containers, the counters and the callback while worker threads and the test thread
  // use them at once.
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::int64_t> started_, finished_;
  std::set<std::int64_t> held_, slow_to_stop_;
  std::map<std::int64_t, std::string> errors_;
  std::map<std::int64_t, std::string> file_of_;
  std::map<std::int64_t, bool> flag_at_register_, stopped_by_flag_, file_stopped_;
  std::function<void(std::int64_t)> before_register_;
  // Twice the 30 s that wait_started and wait_finished allow, so a test's wait fails before a
  // forgotten hold ends by itself.
  std::chrono::milliseconds hold_limit_{60000};
  int running_ = 0, max_running_ = 0;
};

class QueueTest : public ::testing::Test {
 protected:
  QueueTest() {
    auto hook = std::make_shared<LibraryWorkerHook>();
    // The worker is captured as a shared pointer of its own, not through the fixture, so the hook
    // keeps it alive for as long as the hook exists.
    hook->worker = [w = worker_](AppContext& app, const std::shared_ptr<DownloadState>& d,
                                 const std::shared_ptr<DownloadQueueState>& q, const std::shared_ptr<DbState>& db,
                                 std::int64_t p, ResumeKind k) { return w->run(app, d, q, db, p, k); };
    h_.app().states.manage(hook);
    queue_ = h_.app().states.find<DownloadQueueState>();
  }
  // Runs before the members are destroyed, so background tasks have ended by the time the harness
  // and the queue state go away.
  ~QueueTest() override { TaskRuntime::wait_idle(); }

  // The call that becomes the runner answers when the queue is drained, not when its library is
  // queued. With a held product it would block the test, so it gets a thread of its own.
  std::future<Answer> download_async(std::int64_t p) {
    return std::async(std::launch::async, [this, p] { return h_.call("download_library", prod(p)); });
  }
  static nlohmann::json prod(std::int64_t p) { return nlohmann::json::object({{"prodNum", p}}); }
  bool call_bool(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto a = h_.call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.error();
    return a.value.get<bool>();
  }
  // The empty status is the mark of the queued form, so this counts how often the product was
  // announced as queued.
  int queued_events_for(std::int64_t p) {
    int n = 0;
    for (auto& e : h_.shell().events_named(kLibraryStatusEvent)) {
      auto j = payload_json(e.payload);
      if (j["prodNum"] == p && j["status"] == "") ++n;
    }
    return n;
  }
  // Files are named after the product and an index: add_library(7, 2) makes "f7-0" and "f7-1",
  // which set_file can refer to. The file rows are what remove_from_downloads counts in its
  // answer.
  void add_library(std::int64_t p, int files, const std::string& state = "DOWNLOADING") {
    sql_exec(h_.db_path(), "INSERT INTO libraries (prod_num, download_state) VALUES (" + std::to_string(p) + ", '" +
                               state + "')");
    for (int i = 0; i < files; ++i)
      sql_exec(h_.db_path(), "INSERT INTO files (file_id, prod_num, status) VALUES ('f" + std::to_string(p) + "-" +
                                 std::to_string(i) + "', " + std::to_string(p) + ", 'DOWNLOADING')");
  }

  std::shared_ptr<ScriptedWorker> worker_ = std::make_shared<ScriptedWorker>();
  CommandHarness h_;
  std::shared_ptr<DownloadQueueState> queue_;
};

// While product 1 is held its caller is the runner, so the call for product 2 has to answer at
// once in the queued form. After the release the same runner goes on to 2, and the first call
// answers with the outcome of its own product, not of the last one run.
TEST_F(QueueTest, OneRunnerRunsLibrariesOneAfterAnother) {
  worker_->hold(1);
  auto first = download_async(1);
  ASSERT_TRUE(worker_->wait_started(1));
  EXPECT_TRUE(call_bool("is_downloading", prod(1)));
  EXPECT_TRUE(call_bool("downloads_in_progress"));

  auto second = h_.call("download_library", prod(2));  // answers at once: another task runs the queue
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.value["prodNum"], 2);
  EXPECT_EQ(second.value["status"], "");
  EXPECT_EQ(second.value["paused"], false);
  EXPECT_EQ(second.value["installed"], false);
  EXPECT_TRUE(second.value["installLocation"].is_null());
  EXPECT_EQ(queued_events_for(1), 1);
  EXPECT_EQ(queued_events_for(2), 1);

  worker_->release(1);
  auto a = first.get();
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value["prodNum"], 1);
  EXPECT_EQ(a.value["installed"], true);
  EXPECT_EQ(a.value["installLocation"], "/lib/1");
  EXPECT_THAT(worker_->started(), ElementsAre(1, 2));
  EXPECT_EQ(worker_->max_running(), 1);
  EXPECT_FALSE(call_bool("downloads_in_progress"));
  EXPECT_FALSE(queue_->runner_active->load());
}

// Covers both reasons to turn a product away: 1 is active in the worker and 2 is still waiting
// behind it. The repeated calls succeed but add neither an event nor a run.
TEST_F(QueueTest, ActiveOrQueuedProductIsNotQueuedTwice) {
  worker_->hold(1);
  worker_->hold(2);
  auto first = download_async(1);
  ASSERT_TRUE(worker_->wait_started(1));
  auto again = h_.call("download_library", prod(1));  // active
  EXPECT_EQ(again.value["status"], "");
  ASSERT_TRUE(h_.call("download_library", prod(2)).ok);
  ASSERT_TRUE(h_.call("download_library", prod(2)).ok);  // already queued
  EXPECT_EQ(queued_events_for(1), 1);
  EXPECT_EQ(queued_events_for(2), 1);
  worker_->release(1);
  worker_->release(2);
  ASSERT_TRUE(first.get().ok);
  EXPECT_THAT(worker_->started(), ElementsAre(1, 2));
}

TEST_F(QueueTest, WorkerErrorAnswersTheQueuedFormAndLogs) {
  worker_->fail_with(4, "database error: disk I/O error");
  // Capturing can stop right after the call because the calling task runs the queue itself, so the
  // message has been written when it answers.
  testing::internal::CaptureStderr();
  auto a = h_.call("download_library", prod(4));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["prodNum"], 4);
  EXPECT_EQ(a.value["status"], "");
  EXPECT_EQ(a.value["installed"], false);
  EXPECT_THAT(err, HasSubstr("could not download prod_num 4: database error: disk I/O error\n"));
}

// Product 1 is not released here, so its run can end through the pause alone. Product 2 is still
// waiting at that moment and must vanish from the queue instead of running after the resume.
TEST_F(QueueTest, PauseStopsTheRunEmptiesTheQueueAndHoldsTheRunner) {
  worker_->hold(1);
  auto first = download_async(1);
  ASSERT_TRUE(worker_->wait_started(1));
  ASSERT_TRUE(h_.call("download_library", prod(2)).ok);
  EXPECT_TRUE(call_bool("pause_downloads"));
  ASSERT_TRUE(worker_->wait_finished(1));
  EXPECT_TRUE(call_bool("downloads_paused"));
  // A set pause counts as downloads in progress, even though the worker has finished and the queue
  // is empty.
  EXPECT_TRUE(call_bool("downloads_in_progress"));
  EXPECT_FALSE(has_queued_products(*queue_));
  EXPECT_NE(first.wait_for(300ms), std::future_status::ready);  // the runner waits in the pause gate

  EXPECT_TRUE(call_bool("resume_downloads"));
  auto a = first.get();
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["paused"], true);
  EXPECT_TRUE(a.value["installLocation"].is_null());
  EXPECT_THAT(worker_->started(), ElementsAre(1));  // the paused queue's library was dropped
  EXPECT_FALSE(call_bool("downloads_paused"));
}

// RESUME right after PAUSE, before the paused run has seen its flag: the
// library is queued again all the same and runs once the old run ended.
TEST_F(QueueTest, ResumeBeforeThePausedRunEndedQueuesItAgain) {
  // The file row is needed because resume_pending_downloads finds libraries through their files:
  // it belongs to user 7, is a first file and is still DOWNLOADING.
  sql_exec(h_.db_path(), "INSERT INTO libraries (prod_num, user_id) VALUES (3, 7)");
  sql_exec(h_.db_path(), "INSERT INTO files (file_id, prod_num, user_id, first_file, status) "
                         "VALUES ('f3', 3, 7, 1, 'DOWNLOADING')");
  worker_->hold(3);
  worker_->slow_to_stop(3);
  auto first = download_async(3);
  ASSERT_TRUE(worker_->wait_started(3));
  EXPECT_TRUE(call_bool("pause_downloads"));
  EXPECT_TRUE(call_bool("resume_downloads"));
  auto resumed = h_.call("resume_pending_downloads", nlohmann::json{{"userId", 7}});
  ASSERT_TRUE(resumed.ok) << resumed.error();
  EXPECT_EQ(resumed.value, nlohmann::json::array({3}));
  // One event from the first download call and one from the resume. A single event would mean the
  // active product was turned away as a duplicate.
  EXPECT_EQ(queued_events_for(3), 2);

  // This also lifts the hold for the second run, which then passes through and installs.
  worker_->release(3);
  ASSERT_TRUE(worker_->wait_started(3, 2));
  auto a = first.get();
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["installed"], true);  // the second run's outcome
}

// The answer of pause_downloads says whether something was running, not whether the pause took
// effect: it is false here, yet the pause is set. Resuming twice gives true both times.
TEST_F(QueueTest, PauseWithNothingRunning) {
  EXPECT_FALSE(call_bool("downloads_in_progress"));
  EXPECT_FALSE(call_bool("pause_downloads"));
  EXPECT_TRUE(call_bool("downloads_paused"));
  EXPECT_TRUE(call_bool("downloads_in_progress"));
  EXPECT_TRUE(call_bool("resume_downloads"));
  EXPECT_TRUE(call_bool("resume_downloads"));
  EXPECT_FALSE(call_bool("downloads_in_progress"));
}

TEST_F(QueueTest, PauseSetsTheFlagsOfRegisteredFiles) {
  auto downloads = h_.app().states.find<DownloadState>();
  SharedFlag f = register_file_download(*downloads->registry, "lone-file");
  EXPECT_TRUE(call_bool("pause_downloads"));
  EXPECT_TRUE(f->load());
  call_bool("resume_downloads");
}

TEST_F(QueueTest, RemoveOfTheRunningLibraryStopsItAndItsFile) {
  add_library(7, 2);
  worker_->hold(7);
  worker_->set_file(7, "f7-0");
  auto first = download_async(7);
  ASSERT_TRUE(worker_->wait_started(7));
  auto registry = h_.app().states.find<DownloadState>()->registry;
  auto file_registered = [&] {
    std::lock_guard lock(registry->mutex);
    return registry->value.count("f7-0") > 0;
  };
  // wait_started returns before the worker registers its file, so the registry itself is polled,
  // for at least 30 s in the failing case.
  for (int i = 0; i < 30000 && !file_registered(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(file_registered());
  // The worker looks at the file's flag alone while it is held, so the run ends only if the
  // removal reaches the file registry as well as the product's flag.
  auto r = h_.call("remove_from_downloads", prod(7));
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(r.value, 2);
  auto a = first.get();
  EXPECT_EQ(a.value["paused"], true);
  EXPECT_TRUE(worker_->stopped_by_flag(7));
  EXPECT_TRUE(worker_->file_stopped(7));  // the running file sees its own flag too
  EXPECT_EQ(sql_text(h_.db_path(), "SELECT download_state FROM libraries WHERE prod_num = 7"), "CANCELLED");
  EXPECT_EQ(sql_text(h_.db_path(), "SELECT COUNT(*) FROM files WHERE prod_num = 7"), "0");
  EXPECT_FALSE(call_bool("is_downloading", prod(7)));
}

// The library is taken out while it waits, so it must not start once product 1 is released. The
// answer is its number of files, 3, and an unknown product gives 0 without an error.
TEST_F(QueueTest, RemoveOfAQueuedLibrary) {
  add_library(8, 3);
  worker_->hold(1);
  auto first = download_async(1);
  ASSERT_TRUE(worker_->wait_started(1));
  ASSERT_TRUE(h_.call("download_library", prod(8)).ok);
  auto r = h_.call("remove_from_downloads", prod(8));
  EXPECT_EQ(r.value, 3);
  worker_->release(1);
  ASSERT_TRUE(first.get().ok);
  EXPECT_THAT(worker_->started(), ElementsAre(1));
  auto unknown = h_.call("remove_from_downloads", prod(999));
  ASSERT_TRUE(unknown.ok);
  EXPECT_EQ(unknown.value, 0);
}

// A removal after the runner took the library but before the worker
// registered it still stops the run.
TEST_F(QueueTest, RemoveBetweenTakeAndRegistrationIsNotLost) {
  add_library(9, 1);
  std::promise<void> in_gap, go_on;
  // A shared future can be copied, which a callback stored in a std::function needs for what it
  // captures by value.
  auto go = go_on.get_future().share();
  worker_->before_register([&, go](std::int64_t p) {
    if (p != 9) return;
    in_gap.set_value();
    go.wait();
  });
  // Without a stop the run would sit in its hold, so a paused answer shows that the flag ended it.
  worker_->hold(9);
  auto first = download_async(9);
  // From here the runner has taken product 9 off the queue, but the worker has not registered it:
  // the removal finds it neither waiting nor active.
  in_gap.get_future().wait();
  auto r = h_.call("remove_from_downloads", prod(9));
  ASSERT_TRUE(r.ok);
  go_on.set_value();
  auto a = first.get();
  EXPECT_TRUE(worker_->flag_at_register(9));
  EXPECT_EQ(a.value["paused"], true);
}

// No worker runs here, so the answers come from the stored column. The match is case-sensitive,
// and NULL, another state or a missing row (24) all give false. A product number sent as a string
// is refused, not converted.
TEST_F(QueueTest, IsDownloadingReadsTheStoredStateExactly) {
  sql_exec(h_.db_path(),
           "INSERT INTO libraries (prod_num, download_state) VALUES (20, 'DOWNLOADING'), (21, 'downloading'), "
           "(22, 'UPDATING'), (23, NULL)");
  EXPECT_TRUE(call_bool("is_downloading", prod(20)));
  EXPECT_FALSE(call_bool("is_downloading", prod(21)));
  EXPECT_FALSE(call_bool("is_downloading", prod(22)));
  EXPECT_FALSE(call_bool("is_downloading", prod(23)));
  EXPECT_FALSE(call_bool("is_downloading", prod(24)));
  auto bad = h_.call("is_downloading", nlohmann::json::object({{"prodNum", "20"}}));
  EXPECT_FALSE(bad.ok);
  EXPECT_THAT(bad.error(), HasSubstr("prodNum"));
}

// Many queueing calls at once, over and over: every library runs exactly
// once, by one runner at a time, and the runner flag ends free.
TEST_F(QueueTest, StressQueueingWhileTheRunnerDrains) {
  // 150 rounds of 4 callers use the products 1000 to 1599 once each, so no call can be turned away
  // as a duplicate.
  constexpr int kRounds = 150, kCallers = 4;
  std::int64_t next = 1000;
  for (int round = 0; round < kRounds; ++round) {
    worker_->reset();
    std::vector<std::thread> callers;
    std::vector<std::int64_t> products;
    for (int i = 0; i < kCallers; ++i) products.push_back(next++);
    for (auto p : products) callers.emplace_back([this, p] { download_library(h_.app(), p); });
    // A caller either runs the queue until it is empty or leaves its product to the current
    // runner. Once all have returned, nothing may be left over, and a product queued just as the
    // runner stops would show up here as missing.
    for (auto& t : callers) t.join();
    auto started = worker_->started();
    // The callers' order is random, while products is ascending. Comparing whole sorted lists
    // catches a lost product and one that ran twice.
    std::sort(started.begin(), started.end());
    ASSERT_EQ(started, products) << "round " << round;
    ASSERT_FALSE(queue_->runner_active->load());
    ASSERT_FALSE(has_queued_products(*queue_));
  }
  EXPECT_EQ(worker_->max_running(), 1);
}

// A removal racing the runner's take: whenever the library still runs, its
// run is stopped by the flag, never left to finish.
TEST_F(QueueTest, StressRemoveRacingTheTake) {
  // A lost stop then ends the hold after 5 s as a run that was not stopped, and the check below
  // fails with its round number.
  worker_->set_hold_limit(5s);
  std::mt19937 rng(12345);
  for (int round = 0; round < 100; ++round) {
    const std::int64_t p = 5000 + round;
    worker_->hold(p);
    ASSERT_TRUE(enqueue_product(*queue_, p));
    // run_download_queue expects its caller to own the runner role. Taking it anew in each round
    // also proves that the previous runner gave it back.
    ASSERT_TRUE(try_become_runner(*queue_));
    RunnerContext ctx = make_runner_context(h_.app());
    std::thread runner([&] { run_download_queue(ctx); });
    // Delays of 0 to 399 microseconds spread the removal over the moments before, during and after
    // the take. The fixed seed repeats the same delays on each run of the test.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));
    auto r = remove_from_downloads(*queue_, h_.app().states.find<DownloadState>().get(),
                                   *h_.app().states.find<DbState>(), p);
    ASSERT_TRUE(r.ok()) << r.error();
    runner.join();
    auto started = worker_->started();
    // If the removal came first the library did not start, and there is nothing to check in that
    // round.
    if (std::count(started.begin(), started.end(), p)) {
      ASSERT_TRUE(worker_->stopped_by_flag(p)) << "round " << round;
    }
    worker_->release(p);
  }
}

}  // namespace
}  // namespace vkcm::test
