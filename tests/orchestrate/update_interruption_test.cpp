// An update interrupted anywhere (while it downloads, while it unpacks, at
// each rename of its move, once it has moved, while its move is recorded)
// by a pause, a removal or the end of the process never costs a file: once
// it goes on (RESUME, the next start) the library is whole at the new
// version in its own folder, and until then, or when it cannot go on, it is
// whole as it was.
//
// The library is the hard case: the user renamed its folder ("Strings" to
// "Strings (mine)") and adopted it again, and the store lists the update's
// PDF manual before its archive, whose top folder is "Strings".
#include <signal.h>
#include <unistd.h>

#include <future>

#include "../extract/extract_fixtures.hpp"
#include "app/startup.hpp"
#include "extract/version_file.hpp"
#include "lib/child_process.hpp"
#include "worker_fixture.hpp"

namespace vkcm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kSampleSize = 120000;

std::string sample(const std::string& name) {
  std::string bytes(kSampleSize, '\0');
  rar::pattern_content(name.size() * 977, bytes.data(), bytes.size());
  return bytes;
}

const std::string kManual = "%PDF-1.4\n% Strings manual\n%%EOF\n";

enum class Act { Pause, Remove, Kill, KillThenFailingStart };

const char* act_name(Act act) {
  switch (act) {
    case Act::Pause: return "pause";
    case Act::Remove: return "remove";
    case Act::Kill: return "kill and start again";
    case Act::KillThenFailingStart: return "kill and start again with a failing update";
  }
  return "";
}

// Where a run is interrupted: a point of WorkerPointHook and its number.
struct Point {
  const char* name;
  std::size_t number;
};

// The points in the order a run passes them: the archive's download (the
// second file, after the manual), its unpacking, the five renames of its
// move (a.wav set aside and replaced, c.wav added, sub/b.wav set aside and
// replaced), the end of the move and its record.
const Point kPoints[] = {{"download", 2}, {"unpack", 0}, {"rename", 1}, {"rename", 2},    {"rename", 3},
                         {"rename", 4},   {"rename", 5}, {"moved", 0},  {"recording", 0}};

bool is(const Point& p, std::string_view name) { return p.name == name; }

// The child that runs an update until it kills itself at a point
// (run_update_child_until_killed): its config file names the data folder,
// the test server's CA, the product and the point.
TEST(DISABLED_UpdateChild, RunUntilKilled) {
  const auto config = child_config(kUpdateChildFlag);
  if (!config) return;
  ChildApp child(*config);
  auto hook = std::make_shared<WorkerPointHook>();
  const std::string point = (*config)["point"];
  const std::size_t number = (*config)["number"];
  hook->at = [&](std::int64_t, std::string_view name, std::size_t n) {
    if (name == point && n == number) ::kill(::getpid(), SIGKILL);
  };
  child.app().states.manage(hook);
  (void)download_library(child.app(), (*config)["prod"].get<std::int64_t>());
}

class UpdateInterruptionTest : public WorkerTest {
 protected:
  UpdateInterruptionTest() { h_.app().states.manage(hook_); }

  static void SetUpTestSuite() {
    WorkerTest::SetUpTestSuite();
    archive_ = rar::write_rar(server_->files_root(), "strings-1-2",
                              {rar::Entry::dir("Strings"), rar::Entry::file("Strings/a.wav", sample("new a")),
                               rar::Entry::file("Strings/c.wav", sample("new c")), rar::Entry::dir("Strings/sub"),
                               rar::Entry::file("Strings/sub/b.wav", sample("new b"))})
                   .front();
    write_file(server_->files_root() / "strings-manual.pdf", kManual);
  }

  // One case's library: "Strings" 1.0 in "Strings (mine)" with the user's
  // notes, its update to 1.2 queued as the page queues it. Each case has
  // its own product, folder and account, so that a start resumes only it.
  struct Case {
    std::int64_t prod;
    std::int64_t user;
    fs::path libraries;
    fs::path library;
    std::map<std::string, std::string> before;
    std::string id(const char* what) const { return what + std::to_string(prod); }
  };

  Case make_case(std::int64_t prod) {
    Case c{prod, prod, root_.path() / ("Libraries " + std::to_string(prod)), {}, {}};
    c.library = c.libraries / "Strings (mine)";
    write_file(c.library / "a.wav", "old a");
    write_file(c.library / "sub" / "b.wav", "old b");
    write_file(c.library / "mine.txt", "the user's notes");
    write_file(c.library / "Strings.nicnt", "descriptor");
    EXPECT_TRUE(extract::write_version_file(c.library, {prod, "Strings", "1.0.0", "1.0"}).ok());
    c.before = tree_of(c.library);
    add_library(prod, "Strings", ", install_location, is_installed, version_installed",
                ", " + q(c.library.string()) + ", 'INSTALLED', '1.0.0'");
    queue_update(c);
    return c;
  }

  // The update's files as the page stores them to queue it.
  void queue_update(const Case& c) {
    const std::string bytes = read_file(archive_);
    add_file(c.prod, {.id = c.id("m"), .url_name = "strings-manual.pdf", .size = std::int64_t(kManual.size()),
                      .type = "pdf", .status = "UPDATING", .user_id = c.user});
    add_file(c.prod, {.id = c.id("u"), .url_name = archive_.filename().string(), .size = std::int64_t(bytes.size()),
                      .sha256 = sha256_hex(bytes), .first_file = 1, .type = "update", .status = "UPDATING",
                      .user_id = c.user});
    sql_exec(h_.db_path(), "UPDATE libraries SET download_state = 'UPDATING' WHERE prod_num = " + std::to_string(c.prod));
  }

  // The library as it was, still recorded where it is.
  void expect_as_before(const Case& c) {
    EXPECT_EQ(tree_of(c.library), c.before);
    EXPECT_EQ(library_column(c.prod, "version_installed"), "1.0.0");
    EXPECT_EQ(library_column(c.prod, "install_location"), c.library.string());
    EXPECT_THAT(names_in(c.libraries), ::testing::ElementsAre("Strings (mine)", "updates"));
  }

  // The library whole at 1.2 in its own folder, the user's files kept.
  void expect_updated(const Case& c) {
    auto version = c.before;
    version["version.lib"] = R"({"prod_num":)" + std::to_string(c.prod) +
                             R"(,"name":"Strings","version":"1.2.0","display_version":"1.2"})";
    version["a.wav"] = sample("new a");
    version["c.wav"] = sample("new c");
    version["sub/b.wav"] = sample("new b");
    EXPECT_EQ(tree_of(c.library), version);
    EXPECT_EQ(library_column(c.prod, "version_installed"), "1.2.0");
    EXPECT_EQ(library_column(c.prod, "install_location"), c.library.string());
    EXPECT_THAT(names_in(c.libraries), ::testing::ElementsAre("Strings (mine)", "updates"));
    EXPECT_THAT(names_in(c.libraries / "updates"), ::testing::ElementsAre("Strings.pdf", "strings-1-2.rar"));
  }

  // The next start: the page asks for the account's unfinished libraries.
  void start_again(const Case& c) {
    auto resumed = h_.call("resume_pending_downloads", nlohmann::json{{"userId", c.user}}, 180s);
    ASSERT_TRUE(resumed.ok) << resumed.error();
    EXPECT_EQ(resumed.value, nlohmann::json::array({c.prod}));
  }

  // Runs the update in a child process that kills itself at the point.
  void run_child_until_killed(const Case& c, const Point& at) {
    run_update_child_until_killed(root_.path() / ("child-" + std::to_string(c.prod) + ".json"), h_.data_dir(),
                                  server_->ca_file(), c.prod, at.name, at.number);
  }


  // Runs the update here, doing `act` at the point, and answers its end.
  Result<LibraryOutcome> run_interrupted(const Case& c, const Point& at, Act act,
                                         std::optional<std::future<Answer>>& removal) {
    bool reached = false;
    hook_->at = [&](std::int64_t prod, std::string_view name, std::size_t n) {
      if (prod != c.prod || name != at.name || n != at.number || reached) return;
      reached = true;
      if (act == Act::Pause) {
        EXPECT_TRUE(h_.call("pause_downloads").ok);
        fs::remove(hold_);  // the unpacking goes on to its end
      } else {
        // While the move is recorded the removal waits for the record.
        removal = std::async(std::launch::async, [&] {
          return h_.call("remove_from_downloads", nlohmann::json{{"prodNum", c.prod}});
        });
        if (!is(at, "recording")) removal->wait();
      }
    };
    auto run = std::async(std::launch::async, [&] { return run_worker(c.prod); });
    if (run.wait_for(120s) != std::future_status::ready) {
      fs::remove(hold_);
      ADD_FAILURE() << "the run did not end";
    }
    auto outcome = run.get();
    hook_->at = nullptr;
    fs::remove(hold_);
    EXPECT_TRUE(reached) << "the run did not reach " << at.name << " " << at.number;
    return outcome;
  }

  static fs::path archive_;
  std::shared_ptr<WorkerPointHook> hook_ = std::make_shared<WorkerPointHook>();
  // While this file exists, the unpacking tool of the "unpack" cases goes
  // on running after it has unpacked, until it is stopped or let go.
  const fs::path hold_ = root_.path() / "hold";
};

fs::path UpdateInterruptionTest::archive_;

TEST_F(UpdateInterruptionTest, EveryInterruptionEndsWholeAtOneVersion) {
  TempDir tools;
  const fs::path holding_tool =
      fake_tool(tools.path(), "\"" + standin_unrar().string() + "\" \"$@\"; st=$?; if [ \"$1\" = x ]; then while [ -e \"" +
                                  hold_.string() + "\" ]; do sleep 0.02; done; fi; exit $st",
                "holding-unrar");
  const fs::path failing_tool = fake_tool(tools.path(), "echo \"bad archive\" >&2; exit 3", "failing-unrar");

  std::int64_t prod = 700;
  for (const Act act : {Act::Pause, Act::Remove, Act::Kill, Act::KillThenFailingStart}) {
    for (const Point& at : kPoints) {
      const Case c = make_case(++prod);
      SCOPED_TRACE(std::string(act_name(act)) + " at " + at.name + " " + std::to_string(at.number));
      std::optional<ScopedEnv> tool;
      if (is(at, "unpack")) {
        write_file(hold_, "");
        tool.emplace("VKCM_UNRAR_PATH", holding_tool.string());
      }

      if (act == Act::Kill || act == Act::KillThenFailingStart) {
        run_child_until_killed(c, at);
        fs::remove(hold_);
        tool.reset();
        // Nothing the run wrote before it ended points anywhere else.
        EXPECT_EQ(library_column(c.prod, "install_location"), c.library.string());
        EXPECT_EQ(library_column(c.prod, "version_installed"), "1.0.0");
        if (act == Act::KillThenFailingStart) tool.emplace("VKCM_UNRAR_PATH", failing_tool.string());
        start_again(c);
        if (act == Act::KillThenFailingStart && !is(at, "recording")) {
          EXPECT_EQ(library_column(c.prod, "download_state"), "FAILED");
          expect_as_before(c);
          EXPECT_FALSE(fs::exists(c.libraries / "updates" / (".staging-" + std::to_string(c.prod))));
        } else {
          // Killed once the move was closed, the failing tool is not needed.
          EXPECT_EQ(library_column(c.prod, "download_state"), "INSTALLED");
          EXPECT_EQ(status_of(c.id("u")), "UNPACKED");
          expect_updated(c);
        }
        continue;
      }

      std::optional<std::future<Answer>> removal;
      auto outcome = run_interrupted(c, at, act, removal);
      if (removal) {
        ASSERT_TRUE(removal->get().ok);
      }
      const bool moving = !is(at, "download") && !is(at, "unpack");
      if (act == Act::Pause) {
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        // A move, once begun, is finished; before it the run stops.
        EXPECT_EQ(outcome->installed, moving);
        if (!moving) {
          EXPECT_EQ(library_column(c.prod, "install_location"), c.library.string());
          expect_as_before(c);
        }
        ASSERT_TRUE(h_.call("resume_downloads").ok);
        auto resumed = h_.call("resume_pending_downloads", nlohmann::json{{"userId", c.user}}, 180s);
        ASSERT_TRUE(resumed.ok) << resumed.error();
        EXPECT_EQ(resumed.value.size(), moving ? 0u : 1u);
        EXPECT_EQ(library_column(c.prod, "download_state"), "INSTALLED");
        expect_updated(c);
      } else {
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        EXPECT_EQ(library_column(c.prod, "download_state"), "CANCELLED");
        EXPECT_FALSE(fs::exists(c.libraries / "updates" / (".staging-" + std::to_string(c.prod))));
        EXPECT_FALSE(fs::exists(c.libraries / "updates" / "strings-1-2.rar.vklib"));
        if (is(at, "recording")) {
          expect_updated(c);  // the removal waited for the record of the move
        } else {
          EXPECT_TRUE(outcome->paused);
          expect_as_before(c);
        }
        // Asked for again, the update finishes.
        queue_update(c);
        auto again = run_worker(c.prod);
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_TRUE(again->installed);
        expect_updated(c);
      }
    }
  }
  EXPECT_EQ(running_children(), 0u);
}

}  // namespace
}  // namespace vkcm::test
