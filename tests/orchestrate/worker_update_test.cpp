// An update never destroys what is installed: it is unpacked beside its
// downloads and moved over the installed files only when all of it has
// unpacked.
#include "worker_fixture.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <map>
#include <thread>

#include "../extract/extract_fixtures.hpp"
#include "extract/version_file.hpp"
#include "orchestrate/update_staging.hpp"

namespace vkcm::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

class UpdateTest : public WorkerTest {
 protected:
  // Strings 1.0.0 installed in Libraries/Strings with its version file, and
  // its row marked as an update to 1.2.0.
  void install_old(std::int64_t prod) {
    write_file(library_ / "a.wav", "old a");
    write_file(library_ / "sub" / "b.wav", "old b");
    write_file(library_ / "mine.txt", "the user's own notes");
    ASSERT_TRUE(extract::write_version_file(library_, {prod, "Strings", "1.0.0", "1.0"}).ok());
    add_library(prod, "Strings", ", install_location, is_update, version_installed",
                ", " + q(library_.string()) + ", 1, '1.0.0'");
  }
  // The update: new a.wav and sub/b.wav, and a new c.wav, each larger than
  // a volume, in three volumes.
  std::vector<fs::path> write_update(const std::string& base) {
    std::vector<rar::Entry> entries{rar::Entry::dir("Strings"), rar::Entry::dir("Strings/sub")};
    for (const char* name : {"Strings/a.wav", "Strings/sub/b.wav", "Strings/c.wav"})
      entries.push_back(rar::Entry::generated(name, 30000, [name](std::uint64_t off, char* out, std::size_t n) {
        rar::pattern_content(off + std::string(name).size() * 131, out, n);
      }));
    return rar::write_rar(server_->files_root(), base, entries, {rar::Format::Rar5, 40000});
  }
  void add_volume_rows(std::int64_t prod, const std::vector<fs::path>& volumes, const std::string& prefix) {
    for (std::size_t i = 0; i < volumes.size(); ++i)
      add_file(prod, {.id = prefix + std::to_string(i + 1), .url_name = volumes[i].filename().string(),
                      .size = static_cast<std::int64_t>(fs::file_size(volumes[i])), .first_file = i == 0 ? 1 : 0});
  }

  const fs::path libraries_ = root_.path() / "Libraries";
  const fs::path library_ = libraries_ / "Strings";
};

TEST_F(UpdateTest, FailedUpdateLeavesTheInstallWholeAndAGoodOneReplacesIt) {
  install_old(150);
  auto volumes = write_update("strings-1-2");
  ASSERT_EQ(volumes.size(), 3u);
  const std::string good = read_file(volumes[1]);
  std::string damaged = good;
  damaged[damaged.size() / 2] ^= 0x01;
  write_file(volumes[1], damaged);
  add_volume_rows(150, volumes, "u");  // no digests: the damage shows only when unpacking
  const auto before = tree_of(library_);

  auto failed = run_worker(150);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(tree_of(library_), before);
  EXPECT_EQ(library_column(150, "version_installed"), "1.0.0");
  EXPECT_EQ(library_column(150, "download_state"), "FAILED");
  EXPECT_THAT(names_in(libraries_), ElementsAre("Strings", "updates"));
  EXPECT_THAT(names_in(libraries_ / "updates"),
              ElementsAre("strings-1-2.part1.rar", "strings-1-2.part2.rar", "strings-1-2.part3.rar"));

  write_file(volumes[1], good);
  auto retried = h_.call("download_library", nlohmann::json{{"prodNum", 150}});
  ASSERT_TRUE(retried.ok) << retried.error();
  EXPECT_EQ(retried.value["status"], "INSTALLED");
  EXPECT_EQ(retried.value["installLocation"], library_.string());
  EXPECT_EQ(library_column(150, "version_installed"), "1.2.0");
  EXPECT_EQ(library_column(150, "install_location"), library_.string());
  EXPECT_EQ(status_of("u1"), "UNPACKED");
  auto after = tree_of(library_);
  EXPECT_EQ(after["a.wav"].size(), 30000u);
  EXPECT_EQ(after["sub/b.wav"].size(), 30000u);
  EXPECT_EQ(after["c.wav"].size(), 30000u);
  EXPECT_EQ(after["mine.txt"], "the user's own notes");
  auto version = extract::load_version_file(library_);
  ASSERT_TRUE(version.ok() && *version);
  EXPECT_EQ((*version)->version, "1.2.0");
  EXPECT_THAT(names_in(libraries_ / "updates"),
              ElementsAre("strings-1-2.part1.rar", "strings-1-2.part2.rar", "strings-1-2.part3.rar"));
}

// A pause between an update's archives: nothing of it reaches the library
// and nothing of it is recorded as unpacked; the next run unpacks it whole.
TEST_F(UpdateTest, PausedUpdateIsUnpackedWholeByTheNextRun) {
  install_old(151);
  add_volume_rows(151, write_update("first-half"), "f");
  auto second = rar::write_rar(server_->files_root(), "second-half",
                               {rar::Entry::dir("Strings"), rar::Entry::file("Strings/d.wav", "new d")});
  add_volume_rows(151, second, "s");
  const auto before = tree_of(library_);

  // A tool that waits for the test before it unpacks the first archive.
  TempDir tools;
  const fs::path gate = tools.path() / "hold";
  write_file(gate, "");
  ScopedEnv tool("VKCM_UNRAR_PATH",
                 fake_tool(tools.path(), "if [ \"$1\" = x ]; then while [ -e \"" + gate.string() +
                                             "\" ]; do sleep 0.02; done; fi; exec \"" + standin_unrar().string() +
                                             "\" \"$@\"")
                     .string());
  auto run = std::async(std::launch::async, [&] { return run_worker(151); });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (library_column(151, "download_state") != "EXTRACTING" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(h_.call("pause_downloads").ok);
  fs::remove(gate);
  auto paused = run.get();
  ASSERT_TRUE(paused.ok()) << paused.error();
  EXPECT_TRUE(paused->paused);
  EXPECT_EQ(tree_of(library_), before);
  EXPECT_EQ(status_of("f1"), "DOWNLOADED-UNVERIFIED");
  EXPECT_THAT(names_in(libraries_ / "updates"), ::testing::Not(::testing::Contains(::testing::StartsWith(".staging"))));

  ASSERT_TRUE(h_.call("resume_downloads").ok);
  auto resumed = run_worker(151);
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  EXPECT_TRUE(resumed->installed);
  auto after = tree_of(library_);
  EXPECT_EQ(after["a.wav"].size(), 30000u);
  EXPECT_EQ(after["d.wav"], "new d");
  EXPECT_EQ(status_of("f1"), "UNPACKED");
  EXPECT_EQ(status_of("s1"), "UNPACKED");
  EXPECT_EQ(library_column(151, "version_installed"), "1.2.0");
}

// An update that would put a file where the library has a folder with
// files in it (the user's notes), or a folder where it has a file, fails
// naming the path and leaves the library as it was.
TEST_F(UpdateTest, FileAndFolderSwapsFailAndKeepTheLibrary) {
  struct Case {
    const char* what;
    std::string installed;  // a path in the library, with content
    rar::Entry shipped;     // what the update puts at that path
    std::string error;
  } cases[] = {
      {"a file over a folder", "Docs/my notes.txt", rar::Entry::file("Strings/Docs", "docs as one file"),
       "the update puts a file where the folder {lib}/Docs holds files"},
      {"a folder over a file", "Readme", rar::Entry::file("Strings/Readme/part1.txt", "readme in parts"),
       "the update puts a folder where the file {lib}/Readme is"},
  };
  std::int64_t prod = 160;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++prod;
    fs::remove_all(libraries_);
    install_old(prod);
    write_file(library_ / c.installed, "the user's own file");
    const auto before = tree_of(library_);
    std::vector<rar::Entry> entries{rar::Entry::dir("Strings"), rar::Entry::file("Strings/a.wav", "new a")};
    if (std::string(c.what) == "a folder over a file") entries.push_back(rar::Entry::dir("Strings/Readme"));
    entries.push_back(c.shipped);
    add_volume_rows(prod, rar::write_rar(server_->files_root(), "swap" + std::to_string(prod), entries), "w" + std::to_string(prod) + "-");

    auto r = run_worker(prod);
    ASSERT_FALSE(r.ok());
    std::string error = c.error;
    error.replace(error.find("{lib}"), 5, library_.string());
    EXPECT_EQ(r.error(), error);
    EXPECT_EQ(tree_of(library_), before);
    EXPECT_EQ(library_column(prod, "download_state"), "FAILED");
    EXPECT_EQ(library_column(prod, "version_installed"), "1.0.0");
    EXPECT_THAT(names_in(libraries_ / "updates"), ::testing::Not(::testing::Contains(::testing::StartsWith(".staging"))));
  }
}

// The move by rename: a rename that fails half-way puts back what it had
// moved and set aside, so the destination is as it was.
TEST(UpdateMove, FailedMoveIsUndone) {
  TempDir root;
  const fs::path dest = root.path() / "dest";
  write_file(dest / "Lib" / "keep.wav", "kept");
  write_file(dest / "Lib" / "old.wav", "old");
  auto staging = StagingFolder::create(root.path() / "staging");
  ASSERT_TRUE(staging.ok()) << staging.error();
  const fs::path staged = staging->unpacked();
  write_file(staged / "Lib" / "a-new.wav", "new file");
  write_file(staged / "Lib" / "new-folder" / "x.wav", "new folder");
  write_file(staged / "Lib" / "old.wav", "replacement");
  const auto before = tree_of(dest);

  // The folder for replaced entries cannot be made: the move fails at
  // old.wav, after a-new.wav and new-folder went in.
  write_file(staging->root() / "replaced", "in the way");
  auto failed = staging->move({{staged / "Lib", dest / "Lib"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(tree_of(dest), before);
  EXPECT_EQ(read_file(staged / "Lib" / "a-new.wav"), "new file");
  EXPECT_EQ(read_file(staged / "Lib" / "new-folder" / "x.wav"), "new folder");

  fs::remove(staging->root() / "replaced");
  auto moved = staging->move({{staged / "Lib", dest / "Lib"}});
  ASSERT_TRUE(moved.ok()) << moved.error();
  ASSERT_TRUE(staging->close("recorded").ok());
  const fs::path where = staging->root();
  staging->finish();
  EXPECT_FALSE(fs::exists(where));
  EXPECT_EQ(tree_of(dest), (std::map<std::string, std::string>{{"Lib/", ""},
                                                               {"Lib/a-new.wav", "new file"},
                                                               {"Lib/keep.wav", "kept"},
                                                               {"Lib/new-folder/", ""},
                                                               {"Lib/new-folder/x.wav", "new folder"},
                                                               {"Lib/old.wav", "replacement"}}));
}

// A process that ends in the middle of a move (before any of its renames,
// or after the last but before the move was closed) leaves a journal from
// which the next run puts everything back; a set-aside entry whose place
// was taken meanwhile is kept, not lost. A closed move is left for its
// record.
TEST(UpdateMove, InterruptedMoveIsUndoneByTheNextRun) {
  for (std::size_t end_at = 1; end_at <= 6; ++end_at) {
    SCOPED_TRACE("ended before rename " + std::to_string(end_at));
    TempDir root;
    const fs::path dest = root.path() / "Strings (mine)", staging_at = root.path() / "staging";
    write_file(dest / "keep.wav", "kept");
    write_file(dest / "old.wav", "old");
    write_file(dest / "sub" / "old2.wav", "old 2");
    const auto before = tree_of(dest);
    // The renames: new.wav; old.wav aside, old.wav; sub/old2.wav aside, sub/old2.wav.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto staging = StagingFolder::create(staging_at);
      if (!staging) ::_exit(1);
      write_file(staging->unpacked() / "Strings" / "new.wav", "new");
      write_file(staging->unpacked() / "Strings" / "old.wav", "replacement");
      write_file(staging->unpacked() / "Strings" / "sub" / "old2.wav", "replacement 2");
      (void)staging->move({{staging->unpacked() / "Strings", dest}}, [&](std::size_t n) {
        if (n == end_at) ::_exit(0);
        return false;
      });
      ::_exit(0);  // after the last rename, before the move is closed
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (end_at == 4) {
      // old.wav was set aside and replaced; something new takes its place.
      fs::rename(dest / "old.wav", root.path() / "replacement");
      write_file(dest / "old.wav", "the user's newer file");
      auto kept = StagingFolder::recover(staging_at);
      ASSERT_FALSE(kept.ok());
      EXPECT_THAT(kept.error(), ::testing::HasSubstr((dest / "old.wav").string() + " (kept as "));
      EXPECT_EQ(read_file(staging_at / "replaced" / "0"), "old");
      fs::remove(dest / "old.wav");
    }
    auto recovered = StagingFolder::recover(staging_at);
    ASSERT_TRUE(recovered.ok()) << recovered.error();
    EXPECT_EQ(recovered->kind, LeftMove::Kind::Undone);
    EXPECT_EQ(tree_of(dest), before);
    EXPECT_FALSE(fs::exists(staging_at));
  }

  TempDir root;
  const fs::path dest = root.path() / "Strings";
  write_file(dest / "old.wav", "old");
  {
    auto staging = StagingFolder::create(root.path() / "staging");
    ASSERT_TRUE(staging.ok());
    write_file(staging->unpacked() / "Strings" / "old.wav", "new");
    ASSERT_TRUE(staging->move({{staging->unpacked() / "Strings", dest}}).ok());
    ASSERT_TRUE(staging->close("the record").ok());
  }  // ended before its record was stored: the folder stays
  auto left = StagingFolder::recover(root.path() / "staging");
  ASSERT_TRUE(left.ok()) << left.error();
  EXPECT_EQ(left->kind, LeftMove::Kind::Moved);
  EXPECT_EQ(left->record, "the record");
  EXPECT_EQ(read_file(dest / "old.wav"), "new");
  EXPECT_FALSE(StagingFolder::create(root.path() / "staging").ok());
  StagingFolder::discard(root.path() / "staging");
  EXPECT_FALSE(fs::exists(root.path() / "staging"));
}

}  // namespace
}  // namespace vkcm::test
