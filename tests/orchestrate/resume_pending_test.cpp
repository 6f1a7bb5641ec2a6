// resume_pending_downloads: which libraries it finds and why, the resets it
// makes, and libraries that continue where a paused run or a killed
// process left them.
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/startup.hpp"
#include "db/db_state.hpp"
#include "download/download_registry.hpp"
#include "lib/child_process.hpp"
#include "orchestrate/download_queue_state.hpp"
#include "worker_fixture.hpp"

namespace vkcm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for a condition, polling; false on time-out.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = 60s) {
  // The condition is tested before the deadline, so one that holds at once returns without
  // sleeping, and one that comes true during the last sleep still counts.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A missing file counts as 0 bytes, so a test can poll for a partial file before it has been
// created.
std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// A worker that records what the runner hands it.
class ResumeCommandTest : public WorkerTest {
 protected:
  ResumeCommandTest() {
    auto hook = std::make_shared<LibraryWorkerHook>();
    // Returns at once without registering the product as active, so these tests see just the
    // choice, the order and the resume kind. It captures the fixture itself, which therefore has
    // to outlive the runs.
    hook->worker = [this](AppContext&, const std::shared_ptr<DownloadState>&, const std::shared_ptr<DownloadQueueState>&,
                          const std::shared_ptr<DbState>&, std::int64_t prod, ResumeKind kind) -> Result<LibraryOutcome> {
      std::lock_guard lock(m_);
      runs_.emplace_back(prod, kind);
      return queued_outcome(prod);
    };
    h_.app().states.manage(hook);
  }
  std::vector<std::pair<std::int64_t, ResumeKind>> runs() {
    std::lock_guard lock(m_);
    return runs_;
  }
  // The empty status marks the queued form. The products come back in the order their events were
  // sent.
  std::vector<std::int64_t> queued_events() {
    std::vector<std::int64_t> out;
    for (const auto& e : h_.shell().events_named(kLibraryStatusEvent)) {
      auto p = payload_json(e.payload);
      if (p["status"] == "") out.push_back(p["prodNum"]);
    }
    return out;
  }

  std::mutex m_;
  std::vector<std::pair<std::int64_t, ResumeKind>> runs_;
};

// Each library stands for one rule. 201 and 208 still have a file to fetch and resume as a
// download; 202, 203 and 209 have their files and resume as an extraction. Left out are 204 (no
// first file), 205 (another user), 206 (active), 207 (unpacked, with no state stored for the
// library) and 211 (installed).
TEST_F(ResumeCommandTest, FindsPendingLibrariesInStoredOrder) {
  auto queue = h_.app().states.find<DownloadQueueState>();
  for (std::int64_t p : {201, 202, 203, 204, 205, 206, 207, 208, 209, 211})
    add_library(p, "Lib " + std::to_string(p));
  add_file(201, {.id = "a1", .url_name = "a1.rar", .first_file = 1, .status = "DOWNLOADING"});
  add_file(201, {.id = "a2", .url_name = "a2.rar", .first_file = 0, .status = "DOWNLOADED-VERIFIED"});
  add_file(202, {.id = "b1", .url_name = "b1.rar", .first_file = 1, .status = "DOWNLOADED-VERIFIED"});
  add_file(203, {.id = "c1", .url_name = "c1.rar", .first_file = 1, .status = "UNPACKING-FAILED"});
  add_file(204, {.id = "d2", .url_name = "d2.rar", .first_file = 0, .status = "DOWNLOADED-VERIFIED"});
  add_file(205, {.id = "e1", .url_name = "e1.rar", .first_file = 1, .status = "DOWNLOADING", .user_id = 8});
  add_file(206, {.id = "f1", .url_name = "f1.rar", .first_file = 1, .status = "UNPACKING-FAILED"});
  add_file(207, {.id = "g1", .url_name = "g1.rar", .first_file = 1, .status = "UNPACKED"});
  // An update's file not yet downloaded (the page's status word for it).
  add_file(208, {.id = "h1", .url_name = "h1.rar", .first_file = 1, .type = "update", .status = "UPDATING"});
  // A run that ended between its last file and its record, and one that
  // ended installed.
  add_file(209, {.id = "i1", .url_name = "i1.rar", .first_file = 1, .status = "UNPACKED"});
  sql_exec(h_.db_path(), "UPDATE libraries SET download_state = 'EXTRACTING' WHERE prod_num = 209");
  add_file(211, {.id = "k1", .url_name = "k1.rar", .first_file = 1, .status = "UNPACKED"});
  sql_exec(h_.db_path(), "UPDATE libraries SET download_state = 'INSTALLED' WHERE prod_num = 211");
  (void)register_active_product(*queue, 206);  // a worker runs it
  // Put in the queue by hand with no runner started, so it waits at the front until the command
  // below starts one.
  ASSERT_TRUE(enqueue_product(*queue, 202));    // already waiting

  auto a = h_.call("resume_pending_downloads", nlohmann::json{{"userId", 7}});
  ASSERT_TRUE(a.ok) << a.error();
  // The answer lists 202 in its stored place although it was queued earlier. The runs further down
  // show the queue's order instead, with 202 first.
  EXPECT_EQ(a.value, nlohmann::json::parse("[201, 202, 203, 208, 209]"));
  // 202 was queued already: no second entry and no second event.
  EXPECT_THAT(queued_events(), ElementsAre(201, 203, 208, 209));
  EXPECT_THAT(runs(), ElementsAre(std::pair{std::int64_t{202}, ResumeKind::Extraction},
                                  std::pair{std::int64_t{201}, ResumeKind::Download},
                                  std::pair{std::int64_t{203}, ResumeKind::Extraction},
                                  std::pair{std::int64_t{208}, ResumeKind::Download},
                                  std::pair{std::int64_t{209}, ResumeKind::Extraction}));
  // The failed archive of 203 is set back so that it will be checked and unpacked again. 206 had
  // the same status but is active, so its file must not be touched under the running worker.
  EXPECT_EQ(status_of("c1"), "DOWNLOADED-UNVERIFIED");
  EXPECT_EQ(status_of("f1"), "UNPACKING-FAILED");
  EXPECT_TRUE(is_product_active(*queue, 206));
  // The call answers after the queue has drained, so the runner role is free again by now.
  EXPECT_FALSE(queue->runner_active->load());

  // A user with nothing pending gets an empty list, not an error.
  auto none = h_.call("resume_pending_downloads", nlohmann::json{{"userId", 9}});
  ASSERT_TRUE(none.ok) << none.error();
  EXPECT_EQ(none.value, nlohmann::json::array());
}

// Renaming the table makes the search for files fail. The error must come back before a library is
// announced or run. A user id sent as a string is refused as well.
TEST_F(ResumeCommandTest, DatabaseErrorQueuesNothing) {
  add_library(210, "Lib");
  add_file(210, {.id = "x", .url_name = "x.rar", .first_file = 1, .status = "DOWNLOADING"});
  sql_exec(h_.db_path(), "ALTER TABLE files RENAME TO files_gone");
  auto a = h_.call("resume_pending_downloads", nlohmann::json{{"userId", 7}});
  ASSERT_FALSE(a.ok);
  EXPECT_THAT(a.error(), HasSubstr("database error: "));
  EXPECT_THAT(queued_events(), IsEmpty());
  EXPECT_THAT(runs(), IsEmpty());
  auto bad = h_.call("resume_pending_downloads", nlohmann::json{{"userId", "7"}});
  EXPECT_FALSE(bad.ok);
}

// An archive whose unpacking failed is unpacked again from the file on
// disk, without a download.
TEST_F(WorkerTest, UnpackingFailedArchiveIsExtractedAgain) {
  add_library(220, "Again");
  auto ids = serve_rar(220, "again", library_entries("Again", 2, 3000));
  fs::create_directories(download_dir_);
  // Puts the archive where a finished download would have left it. If it were missing there, the
  // run would have to fetch it and the request check below would fail.
  fs::copy_file(server_->files_root() / "again.rar", download_dir_ / "again.rar");
  sql_exec(h_.db_path(), "UPDATE files SET status = 'UNPACKING-FAILED' WHERE prod_num = 220");
  auto a = h_.call("resume_pending_downloads", nlohmann::json{{"userId", 7}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, nlohmann::json::parse("[220]"));
  EXPECT_EQ(library_column(220, "download_state"), "INSTALLED");
  EXPECT_EQ(status_of(ids[0]), "UNPACKED");
  EXPECT_TRUE(requests_to("again.rar").empty());
  // Status and message are joined into one text and gathered in a set, so the checks ask whether a
  // pair was shown, not when or how often.
  std::set<std::string> messages;
  for (const auto& s : statuses(220)) messages.insert(std::string(s["status"]) + " " + std::string(s["displayMessage"]));
  EXPECT_TRUE(messages.count("DOWNLOADING resuming extraction..."));
  EXPECT_TRUE(messages.count("VERIFYING verifying..."));
  EXPECT_TRUE(messages.count("EXTRACTING resuming extraction..."));
}

// A run that ended after its archives were unpacked but before the library
// was recorded as installed is finished at the next start, without
// unpacking again.
TEST_F(WorkerTest, LibraryLeftUnrecordedIsFinishedAtTheNextStart) {
  add_library(225, "Unrecorded");
  auto ids = serve_rar(225, "unrecorded", library_entries("Unrecorded", 1, 3000));
  const fs::path folder = download_dir_ / "Unrecorded";
  // The text differs from what the archive holds, so unpacking again would overwrite it and be
  // noticed below.
  write_file(folder / "sample0.wav", "unpacked by the run that ended");
  // The file is done but its library still says EXTRACTING, the gap between the last archive and
  // the final record.
  sql_exec(h_.db_path(), "UPDATE files SET status = 'UNPACKED' WHERE prod_num = 225");
  sql_exec(h_.db_path(), "UPDATE libraries SET download_state = 'EXTRACTING', install_location = " +
                             q(folder.string()) + " WHERE prod_num = 225");
  auto a = h_.call("resume_pending_downloads", nlohmann::json{{"userId", 7}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, nlohmann::json::parse("[225]"));
  EXPECT_EQ(library_column(225, "download_state"), "INSTALLED");
  EXPECT_EQ(library_column(225, "install_location"), folder.string());
  EXPECT_EQ(read_file(folder / "sample0.wav"), "unpacked by the run that ended");
  // The test did not create this file, so its presence shows that the finishing steps ran although
  // nothing was unpacked.
  EXPECT_TRUE(fs::exists(folder / "version.lib"));
  EXPECT_TRUE(requests_to("unrecorded.rar").empty());
}

// Paused in the middle of its second file, the library is finished by
// resume_pending_downloads without fetching the finished file again.
TEST_F(WorkerTest, PausedLibraryResumesWhereItStopped) {
  add_library(230, "Paused");
  auto a_ids = serve_rar(230, "first", library_entries("First", 1, 2000));
  auto b_ids = serve_rar(230, "second", library_entries("Second", 2, 150000));
  // Sending the second archive in small delayed chunks leaves time for the pause to land in the
  // middle of it. The first archive is served at full speed and is complete by then.
  server_->add_fault({{"path", "/files/second.rar"}, {"mode", "trickle"}, {"chunk", 4096}, {"delay_ms", 40}});

  // The call answers when its run is over and the pause is lifted, so it needs its own thread
  // while the test pauses it.
  auto run = std::async(std::launch::async, [&] {
    return h_.call("download_library", nlohmann::json{{"prodNum", 230}}, 180s);
  });
  const fs::path partial = download_dir_ / "second.rar.vklib";
  ASSERT_TRUE(wait_until([&] { return size_of(partial) > 0; }));
  auto paused = h_.call("pause_downloads");
  ASSERT_TRUE(paused.ok);
  EXPECT_EQ(paused.value, true);
  // Waits until the worker has really stopped. Lifting the pause earlier could let the transfer
  // carry on without having noticed it.
  ASSERT_TRUE(wait_until([&] { return !is_active(230); }));
  // Has to come before run.get(): the runner waits while the pause is set, so asking for its
  // answer first would block for good.
  ASSERT_TRUE(h_.call("resume_downloads").ok);
  auto first_run = run.get();
  ASSERT_TRUE(first_run.ok) << first_run.error();
  EXPECT_EQ(first_run.value["paused"], true);
  EXPECT_EQ(first_run.value["status"], "DOWNLOADING");
  // The first archive is verified but not yet unpacked, since extraction starts after the
  // library's files have been fetched.
  EXPECT_EQ(status_of(a_ids[0]), "DOWNLOADED-VERIFIED");
  EXPECT_EQ(status_of(b_ids[0]), "DOWNLOADING");
  // Measured after the run ended, when nothing writes to the partial file any more. The resumed
  // request must start at exactly this offset.
  const std::uint64_t kept = size_of(partial);
  ASSERT_GT(kept, 0u);

  server_->clear_faults();
  auto resumed = h_.call("resume_pending_downloads", nlohmann::json{{"userId", 7}}, 180s);
  ASSERT_TRUE(resumed.ok) << resumed.error();
  EXPECT_EQ(resumed.value, nlohmann::json::parse("[230]"));
  EXPECT_EQ(library_column(230, "download_state"), "INSTALLED");
  // Counts both runs together, as the request log is not cleared in between: one request means the
  // finished file was not fetched again.
  EXPECT_EQ(requests_to("first.rar").size(), 1u);
  auto second = requests_to("second.rar");
  ASSERT_EQ(second.size(), 2u);
  // The second request asks for the rest only. With 40960 bytes kept, the header reads
  // "bytes=40960-".
  EXPECT_EQ(TestServer::header(second[1], "Range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(status_of(b_ids[0]), "UNPACKED");
  EXPECT_EQ(size_of(download_dir_ / "Second" / "sample1.wav"), 150000u);
  bool resuming_shown = false;
  for (const auto& s : statuses(230)) resuming_shown = resuming_shown || s["displayMessage"] == "resuming download...";
  EXPECT_TRUE(resuming_shown);
}

// The flag that turns this test program into the child of
// KilledProcessResumesFromPartialFile: a file naming the data folder, the
// test server's CA and the product.
constexpr const char* kChildFlag = "--vkcm-worker-child=";

// Runs download_library in the child until the parent kills it.
TEST(DISABLED_WorkerChild, DownloadUntilKilled) {
  // Without the flag on the command line there is no configuration and the test ends at once, so
  // running the disabled tests by hand does no harm.
  const auto config = child_config(kChildFlag);
  if (!config) return;
  ChildApp child(*config);
  (void)download_library(child.app(), (*config)["prod"].get<std::int64_t>());
}

// Unlike a pause, a kill gives the process no chance to tidy up. What the next run can go by is
// the partial file and the rows already stored, so both are checked before resuming.
TEST_F(WorkerTest, KilledProcessResumesFromPartialFile) {
  add_library(240, "Killed");
  auto ids = serve_rar(240, "killed", library_entries("Killed", 2, 200000));
  server_->add_fault({{"path", "/files/killed.rar"}, {"mode", "trickle"}, {"chunk", 4096}, {"delay_ms", 50}});
  const fs::path config = root_.path() / "child.json";
  // The child opens the same data folder as this test, so the rows and the partial file it leaves
  // behind are the ones resumed below.
  write_file(config, nlohmann::json{{"data_dir", h_.data_dir().string()},
                                    {"ca_file", server_->ca_file().string()},
                                    {"prod", 240}}
                         .dump());

  const fs::path partial = download_dir_ / "killed.rar.vklib";
  {
    auto child = spawn_child("DISABLED_WorkerChild.DownloadUntilKilled", kChildFlag, config);
    ASSERT_TRUE(child.ok()) << child.error();
    // The kill has to wait for the first bytes on disk, or there would be nothing to resume from.
    ASSERT_TRUE(wait_until([&] { return size_of(partial) > 0; })) << "the child wrote no partial file";
    child->kill();
    // Waiting for the child to be gone makes sure that it no longer writes when the size is taken.
    // The status then proves that it was killed and did not end by itself.
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->text(), "signal: 9 (SIGKILL)");
  }
  const std::uint64_t kept = size_of(partial);
  const std::uint64_t whole = fs::file_size(server_->files_root() / "killed.rar");
  ASSERT_GT(kept, 0u);
  // If the child had fetched the whole archive, the range request below would prove nothing, so
  // the slow transfer must have been cut short.
  ASSERT_LT(kept, whole);
  EXPECT_EQ(status_of(ids[0]), "DOWNLOADING");
  EXPECT_EQ(library_column(240, "download_state"), "DOWNLOADING");

  server_->clear_faults();
  // Drops the child's own request from the log, so the single request counted below is the resumed
  // one.
  server_->clear_requests();
  auto resumed = h_.call("resume_pending_downloads", nlohmann::json{{"userId", 7}}, 180s);
  ASSERT_TRUE(resumed.ok) << resumed.error();
  EXPECT_EQ(resumed.value, nlohmann::json::parse("[240]"));
  auto requests = requests_to("killed.rar");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(TestServer::header(requests[0], "Range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(status_of(ids[0]), "UNPACKED");
  EXPECT_EQ(library_column(240, "download_state"), "INSTALLED");
  // The unpacked size shows that the kept bytes and the fetched rest fit together, and the partial
  // file must be gone once the download is complete.
  EXPECT_EQ(size_of(download_dir_ / "Killed" / "sample1.wav"), 200000u);
  EXPECT_FALSE(fs::exists(partial));
}

}  // namespace
}  // namespace vkcm::test
