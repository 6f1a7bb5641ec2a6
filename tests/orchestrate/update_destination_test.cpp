// An update goes only into the folder that holds its library, records the
// version of the files it installed, counts only its own files, crosses
// onto other disks behind links, and what an interrupted one left is
// settled at the next start, before anyone signs in.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "../extract/extract_fixtures.hpp"
#include "app/startup.hpp"
#include "extract/version_file.hpp"
#include "orchestrate/update_record.hpp"
#include "orchestrate/update_staging.hpp"
#include "worker_fixture.hpp"

namespace vkcm::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string version_lib(std::int64_t prod, const std::string& version, const std::string& display) {
  return R"({"prod_num":)" + std::to_string(prod) + R"(,"name":"Strings","version":")" + version +
         R"(","display_version":")" + display + R"("})";
}

class UpdateDestinationTest : public WorkerTest {
 protected:
  UpdateDestinationTest() { h_.app().states.manage(hook_); }

  // Strings 1.0.0 installed in `library` (adopted there, whatever the
  // folder is called), offered 1.2.0 by the store.
  void install_old(std::int64_t prod, const fs::path& library) {
    write_file(library / "a.wav", "old a");
    write_file(library / "sub" / "b.wav", "old b");
    write_file(library / "mine.txt", "the user's notes");
    ASSERT_TRUE(extract::write_version_file(library, {prod, "Strings", "1.0.0", "1.0"}).ok());
    add_library(prod, "Strings",
                ", install_location, is_installed, version_installed, display_version_installed, download_state",
                ", " + q(library.string()) + ", 'INSTALLED', '1.0.0', '1.0', 'INSTALLED'");
  }

  // The update's archive on the store, queued as the page queues it: its
  // list stored with "UPDATING" through the command.
  void queue_update(std::int64_t prod, const std::string& base, const std::vector<rar::Entry>& entries,
                    const std::string& command = "db_upsert_files") {
    const fs::path archive = rar::write_rar(server_->files_root(), base, entries).front();
    const std::string bytes = read_file(archive);
    const nlohmann::json file = {{"file_id", base},          {"file_title", nullptr},
                                 {"filesize", bytes.size()}, {"download_url", server_->file_url(archive.filename().string())},
                                 {"md5_checksum", nullptr},  {"sha256_checksum", sha256_hex(bytes)},
                                 {"first_file", 1},          {"product_id", prod},
                                 {"type", "update"}};
    auto stored = h_.call(command, nlohmann::json{{"userId", 7}, {"prodNum", prod}, {"files", nlohmann::json::array({file})},
                                                  {"libStatus", "UPDATING"}});
    ASSERT_TRUE(stored.ok) << stored.error();
  }

  static std::vector<rar::Entry> update_entries(const std::string& top = "Strings") {
    return {rar::Entry::dir(top), rar::Entry::file(top + "/a.wav", "new a"), rar::Entry::file(top + "/c.wav", "new c"),
            rar::Entry::dir(top + "/sub"), rar::Entry::file(top + "/sub/b.wav", "new b")};
  }

  // The library as the update leaves it, version.lib at `version`.
  static std::map<std::string, std::string> updated(std::int64_t prod, const std::string& version = "1.2.0",
                                                    const std::string& display = "1.2") {
    return {{"a.wav", "new a"},      {"c.wav", "new c"},      {"mine.txt", "the user's notes"},
            {"sub/", ""},            {"sub/b.wav", "new b"},  {"version.lib", version_lib(prod, version, display)}};
  }

  std::string last_message(std::int64_t prod) {
    auto all = statuses(prod);
    return all.empty() ? std::string() : all.back()["displayMessage"].get<std::string>();
  }

  // A new start of the application on the same data folder (no one signs
  // in; the store is never asked).
  void start_app() {
    RecordingShell shell(h_.data_dir());
    AppContext app(AppConfig::built_in(), shell);
    ASSERT_TRUE(setup(app).ok());
  }

  std::shared_ptr<WorkerPointHook> hook_ = std::make_shared<WorkerPointHook>();
  const fs::path libraries_ = root_.path() / "Libraries";
};

// The recorded folder must hold the library; otherwise the update fails
// before anything is moved, says which folder and that the library can be
// located first, shows that in the downloads list, and records nothing.
TEST_F(UpdateDestinationTest, AnUpdateGoesOnlyIntoAFolderThatHoldsTheLibrary) {
  enum class Change { RenamedBefore, RenamedWhileUnpacking, OtherLibrary, RecognisedByItsFile };
  struct Case {
    const char* what;
    Change change;
    std::string error;  // empty: the update installs
  } cases[] = {
      {"the folder renamed and not adopted", Change::RenamedBefore,
       "the library folder {lib} is missing: locate the library first, then update it"},
      {"the folder renamed while the update unpacks", Change::RenamedWhileUnpacking,
       "the library folder {lib} is missing: locate the library first, then update it"},
      {"the folder holds another library", Change::OtherLibrary,
       "the folder {lib} does not hold the library (no version.lib of {prod} and no Strings.nicnt in it): "
       "locate the library first, then update it"},
      {"no version.lib, but the library's own file", Change::RecognisedByItsFile, ""},
  };
  std::int64_t prod = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++prod;
    const fs::path folder = libraries_ / std::to_string(prod);
    const fs::path library = folder / "Strings", moved = folder / "Strings (moved)";
    install_old(prod, library);
    sql_exec(h_.db_path(), "UPDATE libraries SET nicnt_name = 'Strings.nicnt' WHERE prod_num = " + std::to_string(prod));
    queue_update(prod, "dest-" + std::to_string(prod), update_entries());
    if (c.change == Change::RenamedBefore) fs::rename(library, moved);
    if (c.change == Change::OtherLibrary) {
      ASSERT_TRUE(extract::write_version_file(library, {999, "Other", "3", "3"}).ok());
    }
    if (c.change == Change::RecognisedByItsFile) {
      fs::remove(library / "version.lib");
      write_file(library / "Strings.nicnt", "descriptor");
    }
    hook_->at = [&](std::int64_t p, std::string_view point, std::size_t) {
      if (p == prod && point == "unpack" && c.change == Change::RenamedWhileUnpacking) fs::rename(library, moved);
    };
    const fs::path kept = fs::exists(moved) || c.change == Change::RenamedWhileUnpacking ? moved : library;
    const auto before = c.change == Change::RenamedWhileUnpacking ? tree_of(library) : tree_of(kept);

    auto r = run_worker(prod);
    hook_->at = nullptr;
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      auto expected = updated(prod);
      expected["Strings.nicnt"] = "descriptor";
      EXPECT_EQ(tree_of(library), expected);
      EXPECT_EQ(library_column(prod, "version_installed"), "1.2.0");
      continue;
    }
    ASSERT_FALSE(r.ok());
    std::string error = c.error;
    error.replace(error.find("{lib}"), 5, library.string());
    if (auto at = error.find("{prod}"); at != std::string::npos) error.replace(at, 6, std::to_string(prod));
    EXPECT_EQ(r.error(), error);
    EXPECT_EQ(last_message(prod), error);
    EXPECT_EQ(tree_of(kept), before);
    if (kept == moved) {
      EXPECT_FALSE(fs::exists(library)) << "a new folder appeared at the old path";
    }
    EXPECT_EQ(library_column(prod, "download_state"), "FAILED");
    EXPECT_EQ(library_column(prod, "version_installed"), "1.0.0");
    EXPECT_EQ(library_column(prod, "install_location"), library.string());
    EXPECT_FALSE(fs::exists(folder / "updates" / (".staging-" + std::to_string(prod))));
  }
}

// Whatever else the archive has at its root, its library folder goes onto
// the adopted folder, and the loose entries go into it with it.
TEST_F(UpdateDestinationTest, TheArchivesLibraryFolderMapsOntoTheAdoptedFolder) {
  struct Case {
    const char* what;
    std::vector<rar::Entry> entries;
    std::map<std::string, std::string> extra;  // beyond the updated library
    std::string error;                         // empty: the update installs
  } cases[] = {
      {"the library folder and a loose file", [] {
         auto e = update_entries();
         e.push_back(rar::Entry::file("Read me.txt", "notes of 1.2"));
         return e;
       }(), {{"Read me.txt", "notes of 1.2"}}, ""},
      {"only loose files", {rar::Entry::file("a.wav", "new a"), rar::Entry::file("c.wav", "new c"),
                            rar::Entry::dir("sub"), rar::Entry::file("sub/b.wav", "new b")}, {}, ""},
      {"two folders, neither the library's", [] {
         auto e = update_entries();
         e.push_back(rar::Entry::dir("Extras"));
         e.push_back(rar::Entry::file("Extras/x.wav", "x"));
         return e;
       }(), {}, "the update holds several folders (Extras, Strings) and none of them is named as the "
                "library's folder {lib}"},
  };
  std::int64_t prod = 320;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++prod;
    const fs::path folder = libraries_ / std::to_string(prod), library = folder / "Strings (mine)";
    install_old(prod, library);
    queue_update(prod, "shape-" + std::to_string(prod), c.entries);
    const auto before = tree_of(library);

    auto r = run_worker(prod);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      std::string error = c.error;
      error.replace(error.find("{lib}"), 5, library.string());
      EXPECT_EQ(r.error(), error);
      EXPECT_EQ(tree_of(library), before);
      EXPECT_EQ(library_column(prod, "version_installed"), "1.0.0");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    auto expected = updated(prod);
    expected.insert(c.extra.begin(), c.extra.end());
    EXPECT_EQ(tree_of(library), expected);
    EXPECT_THAT(names_in(folder), ElementsAre("Strings (mine)", "updates"));
    EXPECT_EQ(library_column(prod, "install_location"), library.string());
    EXPECT_EQ(library_column(prod, "version_installed"), "1.2.0");
  }
}

// The version recorded is the one the files were queued as: the store
// moving on to 1.3 before the run (even before the next start resumes it)
// leaves 1.3 offered.
TEST_F(UpdateDestinationTest, RecordsTheVersionOfTheFilesItInstalled) {
  // Queued by the page's plain store of the list, and by the refresh that
  // Update and the retry use.
  std::int64_t prod = 340;
  for (const std::string command : {"db_upsert_files", "refresh_library_files"}) {
    SCOPED_TRACE(command);
    ++prod;
    const fs::path library = libraries_ / ("Strings " + std::to_string(prod));
    install_old(prod, library);
    queue_update(prod, "queued-1-2-" + std::to_string(prod), update_entries(), command);
    const nlohmann::json lib = {{"prod_num", prod}, {"prod_name", "Strings"}, {"prod_version", "1.3.0"},
                                 {"display_version", "1.3"}};
    auto libs = h_.call("db_upsert_libraries", nlohmann::json{{"userId", 7}, {"libs", nlohmann::json::array({lib})}});
    ASSERT_TRUE(libs.ok) << libs.error();

    auto resumed = h_.call("resume_pending_downloads", nlohmann::json{{"userId", 7}}, 120s);
    ASSERT_TRUE(resumed.ok) << resumed.error();
    EXPECT_EQ(resumed.value, nlohmann::json::array({prod}));
    EXPECT_EQ(library_column(prod, "download_state"), "INSTALLED");
    EXPECT_EQ(tree_of(library), updated(prod, "1.2.0", "1.2"));
    EXPECT_EQ(library_column(prod, "version_installed"), "1.2.0");
    EXPECT_EQ(library_column(prod, "display_version_installed"), "1.2");
    EXPECT_EQ(library_column(prod, "version_latest"), "1.3.0");

    // Queued again now, the list is 1.3's.
    queue_update(prod, "queued-1-3-" + std::to_string(prod), update_entries(), command);
    ASSERT_TRUE(run_worker(prod).ok());
    EXPECT_EQ(library_column(prod, "version_installed"), "1.3.0");
    EXPECT_EQ(read_file(library / "version.lib"), version_lib(prod, "1.3.0", "1.3"));
  }
}

// Progress counts only the files the update fetches: not the library's
// first download, still in its rows.
TEST_F(UpdateDestinationTest, AnUpdatesProgressCountsOnlyItsOwnFiles) {
  const fs::path library = libraries_ / "Strings";
  install_old(350, library);
  add_file(350, {.id = "first-v1", .url_name = "first.rar", .size = 500000, .first_file = 1, .status = "UNPACKED"});
  add_file(350, {.id = "first-pdf", .url_name = "first.pdf", .size = 90000, .type = "pdf",
                 .status = "DOWNLOADED-VERIFIED"});
  queue_update(350, "progress-1-2", update_entries());
  const auto size = std::stoll(sql_text(h_.db_path(), "SELECT file_size FROM files WHERE file_id = 'progress-1-2'"));

  ASSERT_TRUE(run_worker(350).ok());
  auto all = statuses(350);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front()["counters"]["downloaded"], 0);
  for (const auto& s : all) {
    EXPECT_EQ(s["counters"]["size"], size) << s.dump();
    EXPECT_LE(s["counters"]["downloaded"].get<std::int64_t>(), size) << s.dump();
  }
  EXPECT_EQ(all.back()["status"], "INSTALLED");
  EXPECT_EQ(status_of("first-pdf"), "DOWNLOADED-VERIFIED");
  EXPECT_TRUE(requests_to("first.rar").empty());
}

// A library folder, or a folder in it, that is a link onto another file
// system updates; killed at any rename of its move, the next start (no
// sign-in, no store) puts the library back byte for byte at 1.0.
TEST_F(UpdateDestinationTest, ALibraryBehindALinkToAnotherDiskUpdatesAndSurvivesAKill) {
  struct stat here {}, there {};
  ASSERT_EQ(::stat(root_.path().c_str(), &here), 0);
  if (::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev) GTEST_SKIP() << "no other file system";
  TempDir other(fs::path("/dev/shm"));

  enum class Link { None, LibraryFolder, SubFolder };
  struct Case {
    const char* what;
    Link link;
  } cases[] = {{"a plain folder", Link::None},
               {"the library folder is a link", Link::LibraryFolder},
               {"its sub folder is a link", Link::SubFolder}};
  std::int64_t prod = 360;
  for (const auto& c : cases) {
    // 0: not killed; then before each of the five renames.
    for (std::size_t kill_at = 0; kill_at <= 5; ++kill_at) {
      SCOPED_TRACE(std::string(c.what) + ", killed before rename " + std::to_string(kill_at));
      ++prod;
      const fs::path folder = libraries_ / std::to_string(prod), library = folder / "Strings";
      const fs::path elsewhere = other.path() / std::to_string(prod);
      fs::create_directories(folder);
      if (c.link == Link::LibraryFolder) {
        fs::create_directories(elsewhere / "Strings");
        fs::create_directory_symlink(elsewhere / "Strings", library);
      }
      if (c.link == Link::SubFolder) {
        fs::create_directories(elsewhere / "sub");
        fs::create_directories(library);
        fs::create_directory_symlink(elsewhere / "sub", library / "sub");
      }
      install_old(prod, library);
      queue_update(prod, "link-" + std::to_string(prod), update_entries());
      const fs::path real = fs::canonical(library);
      const auto before = tree_of(real);
      const auto before_there = fs::exists(elsewhere) ? tree_of(elsewhere) : std::map<std::string, std::string>();

      if (kill_at == 0) {
        auto r = run_worker(prod);
        ASSERT_TRUE(r.ok()) << r.error();
        auto expected = updated(prod);
        if (c.link == Link::SubFolder) {
          expected.erase("sub/");
          expected.erase("sub/b.wav");
          expected["sub"] = "-> " + (elsewhere / "sub").string();
          EXPECT_EQ(read_file(elsewhere / "sub" / "b.wav"), "new b");
        }
        EXPECT_EQ(tree_of(real), expected);
        // No staging folder stays on the other disk.
        for (const auto& left : fs::recursive_directory_iterator(other.path()))
          EXPECT_EQ(left.path().filename().string().rfind(".staging", 0), std::string::npos) << left.path();
        EXPECT_FALSE(fs::exists(folder / "updates" / (".staging-" + std::to_string(prod))));
        EXPECT_EQ(library_column(prod, "version_installed"), "1.2.0");
        continue;
      }

      run_update_child_until_killed(root_.path() / ("child-" + std::to_string(prod) + ".json"), h_.data_dir(),
                                    server_->ca_file(), prod, "rename", kill_at);
      if (HasFatalFailure()) return;

      start_app();
      EXPECT_EQ(tree_of(real), before);
      if (fs::exists(elsewhere)) {
        EXPECT_EQ(tree_of(elsewhere), before_there);
      }
      EXPECT_EQ(library_column(prod, "version_installed"), "1.0.0");
      EXPECT_FALSE(fs::exists(folder / "updates" / (".staging-" + std::to_string(prod))));
    }
  }
  EXPECT_EQ(running_children(), 0u);
}

// What a finished update left (its staging folder, a version.lib
// temporary of an ended process) goes at the next start; a temporary of a
// process that still runs stays.
TEST_F(UpdateDestinationTest, LeftoversOfAFinishedUpdateGoAtTheNextStart) {
  const fs::path folder = libraries_ / "370", library = folder / "Strings";
  install_old(370, library);
  const fs::path staging = folder / "updates" / ".staging-370";
  write_file(staging / "unpacked" / "Strings" / "a.wav", std::string(4096, 'x'));
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const fs::path dead = library / (".version.lib." + std::to_string(ended) + ".0.42");
  const fs::path alive = library / (".version.lib." + std::to_string(::getpid()) + ".0.42");
  write_file(dead, "{\"prod_num\":37");
  write_file(alive, "{\"prod_num\":37");

  start_app();
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(alive));
  EXPECT_EQ(read_file(library / "version.lib"), version_lib(370, "1.0.0", "1.0"));
}

// A move ended by the end of its process, after it had set aside two
// installed files and replaced them.
struct HalfMove {
  fs::path dest;
  fs::path staging;
  std::map<std::string, std::string> before;
};

HalfMove half_move(const fs::path& root, std::optional<fs::path> staging = std::nullopt) {
  HalfMove m{root / "Strings", staging ? *staging : root / "staging", {}};
  write_file(m.dest / "keep.wav", "kept");
  write_file(m.dest / "old.wav", "old");
  write_file(m.dest / "sub" / "old2.wav", "old 2");
  m.before = tree_of(m.dest);
  const pid_t child = ::fork();
  if (child == 0) {
    auto staging = StagingFolder::create(m.staging);
    if (!staging) ::_exit(1);
    write_file(staging->unpacked() / "Strings" / "new.wav", "new");
    write_file(staging->unpacked() / "Strings" / "old.wav", "replacement");
    write_file(staging->unpacked() / "Strings" / "sub" / "old2.wav", "replacement 2");
    (void)staging->move({{staging->unpacked() / "Strings", m.dest}});
    ::_exit(0);  // after the last rename, before the move is closed
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return m;
}

// A journal that is missing or cannot be trusted never costs a set-aside
// file: the staging folder stays, and the failure names every file it
// keeps and where.
TEST(UpdateJournal, AnUnreadableJournalKeepsEverySetAsideFile) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
  } cases[] = {
      {"missing", [](const fs::path& j) { fs::remove(j); }},
      {"empty", [](const fs::path& j) { write_file(j, ""); }},
      {"zero-filled", [](const fs::path& j) { write_file(j, std::string(fs::file_size(j), '\0')); }},
      {"a bad line", [](const fs::path& j) { write_file(j, "garbage line\n" + read_file(j)); }},
      {"cut short", [](const fs::path& j) {
         const std::string text = read_file(j);
         write_file(j, text.substr(0, text.find('\n') + 1));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    HalfMove m = half_move(root.path());
    ASSERT_EQ(read_file(m.staging / "replaced" / "0"), "old");
    c.spoil(m.staging / "journal");

    for (int start = 0; start < 2; ++start) {
      auto kept = StagingFolder::recover(m.staging);
      ASSERT_FALSE(kept.ok());
      EXPECT_THAT(kept.error(), HasSubstr((m.staging / "replaced" / "0").string()));
      EXPECT_THAT(kept.error(), HasSubstr((m.staging / "replaced" / "1").string()));
      EXPECT_EQ(read_file(m.staging / "replaced" / "0"), "old");
      EXPECT_EQ(read_file(m.staging / "replaced" / "1"), "old 2");
    }
  }

  // With a sound journal the same move is undone whole.
  TempDir root;
  HalfMove m = half_move(root.path());
  auto undone = StagingFolder::recover(m.staging);
  ASSERT_TRUE(undone.ok()) << undone.error();
  EXPECT_EQ(tree_of(m.dest), m.before);
  EXPECT_FALSE(fs::exists(m.staging));
}

// Removing a library whose update was left half-moved puts it back first,
// or refuses saying why, keeping its rows for a later try.
TEST_F(UpdateDestinationTest, RemovingALibraryUndoesItsKeptMoveFirst) {
  for (const bool blocked : {true, false}) {
    SCOPED_TRACE(blocked ? "an entry cannot go back" : "the move can be undone");
    const std::int64_t prod = blocked ? 380 : 381;
    const fs::path folder = libraries_ / std::to_string(prod);
    // The staging folder of the library's updates, where its run makes it.
    HalfMove m = half_move(folder, folder / "updates" / (".staging-" + std::to_string(prod)));
    add_library(prod, "Strings", ", install_location", ", " + q(m.dest.string()));
    add_file(prod, {.id = "kept-" + std::to_string(prod), .url_name = "k.rar", .first_file = 1,
                    .status = "DOWNLOADED-VERIFIED"});
    if (blocked) {
      // The user's new file took old.wav's place.
      fs::rename(m.dest / "old.wav", folder / "replacement");
      write_file(m.dest / "old.wav", "the user's newer file");
    }
    auto removed = h_.call("remove_from_downloads", nlohmann::json{{"prodNum", prod}});
    if (blocked) {
      ASSERT_FALSE(removed.ok);
      EXPECT_THAT(removed.error(), HasSubstr("cannot remove " + std::to_string(prod) + " from the downloads: "));
      EXPECT_THAT(removed.error(), HasSubstr((m.dest / "old.wav").string()));
      EXPECT_EQ(sql_text(h_.db_path(), "SELECT COUNT(*) FROM files WHERE prod_num = " + std::to_string(prod)), "1");
    } else {
      ASSERT_TRUE(removed.ok) << removed.error();
      EXPECT_EQ(tree_of(m.dest), m.before);
      EXPECT_FALSE(fs::exists(m.staging));
    }
  }
}

}  // namespace
}  // namespace vkcm::test
