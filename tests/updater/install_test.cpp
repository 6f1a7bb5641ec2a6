// Installing a release over the application folder: the new version in
// place, and every refusal or failure leaving the installed folder as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "lib/file_descriptor.hpp"

#include "temp_dir.hpp"
#include "update_fixtures.hpp"
#include "updater/installer.hpp"

namespace vkcm::updater {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = dir.path() / "velmora-manager";
    test::write_app_folder(app, "2.0.0");
    fs::permissions(app, fs::perms(0755));
    before = test::snapshot(app);
    options.install_dir = app;
    options.executable_name = "velmora-manager";
    options.release = {"2.1.0", target_key()};
  }

  Result<void> install(const std::string& version) {
    options.release.version = version;
    return install_release(test::make_tar_gz(test::app_entries(version)), options);
  }

  std::string run_app() { return test::run_program({(app / "velmora-manager").string()}); }

  // Nothing but the application folder is left beside it.
  void expect_no_leftovers() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"velmora-manager"});
  }

  test::TempDir dir;
  fs::path app;
  std::map<std::string, std::string> before;
  InstallOptions options;
};

// Both layouts (the release in a folder of its own, and the older one with
// the entries at the archive's top), by an exchange and by two renames.
TEST_F(InstallTest, ReplacesTheFolderWithTheRelease) {
  struct Case {
    const char* version;
    bool own_folder, two_step;
  } cases[] = {{"2.1.0", true, false}, {"2.2.0", true, true}, {"2.3.0", false, false}, {"2.4.0", false, true}};
  for (const auto& c : cases) {
    options.two_step_swap = c.two_step;
    options.release.version = c.version;
    auto entries = test::app_entries(c.version);
    if (c.own_folder) entries = test::in_own_folder(entries, c.version);
    auto r = install_release(test::make_tar_gz(entries), options);
    ASSERT_TRUE(r.ok()) << c.version << ": " << r.error();
    EXPECT_EQ(run_app(), "velmora-manager " + std::string(c.version) + "\n");
    EXPECT_EQ(test::run_program({(app / "unrar").string()}), "unrar stand-in " + std::string(c.version) + "\n");
    EXPECT_EQ(test::read_file(app / "resources" / "notes.txt"), "resources of " + std::string(c.version) + "\n");
    EXPECT_FALSE(fs::exists(app / kSideFolderMark)) << c.version;
    EXPECT_EQ(fs::status(app).permissions(), fs::perms(0755));
    expect_no_leftovers();
  }
}

TEST_F(InstallTest, LeftoversOfAnInterruptedInstallAreRemoved) {
  for (const char* name : {".velmora-manager.update-abc123", ".velmora-manager.old-def456"}) {
    test::write_app_folder(dir.path() / name, "1.0.0");
    test::write_file(dir.path() / name / kSideFolderMark, "");
  }
  test::write_file(dir.path() / ".velmora-manager.old-file", "not a folder: kept");
  ASSERT_TRUE(install("2.1.0").ok());
  EXPECT_FALSE(fs::exists(dir.path() / ".velmora-manager.update-abc123"));
  EXPECT_FALSE(fs::exists(dir.path() / ".velmora-manager.old-def456"));
  EXPECT_TRUE(fs::exists(dir.path() / ".velmora-manager.old-file"));
}

// Only the installer's own side folders are removed: named as it names
// them, holding its mark, owned by this user, not a link; read-only ones
// too. Nothing while an install holds the lock, and nothing beside a folder
// that was not installed from a release. A user's folder that only looks
// alike (a backup copy of the application, even) keeps all it holds.
TEST_F(InstallTest, LeftoversAreRemovedAtStart) {
  const fs::path parent = dir.path();
  const fs::path elsewhere = parent / "elsewhere";
  const std::vector<std::string> ours = {".velmora-manager.update-abc123", ".velmora-manager.old-DEF456"};
  std::vector<std::string> others = {".velmora-manager.old-abc12", ".velmora-manager.old-abc1234",
                                     ".velmora-manager.old-ab_123", ".other.update-abc123",
                                     "velmora-manager.update-abc123", ".velmora-manager.old-backup",
                                     ".velmora-manager.update-latest", ".velmora-manager.old-lnk123"};
  auto make_leftovers = [&] {
    for (const auto& name : ours) {
      test::write_app_folder(parent / name, "1.0.0");
      test::write_file(parent / name / kSideFolderMark, "");
      fs::permissions(parent / name / "resources", fs::perms(0555));
      fs::permissions(parent / name, fs::perms(0555));
    }
    for (const auto& name : others) {
      if (name == ".velmora-manager.old-lnk123") continue;
      fs::create_directories(parent / name);
      test::write_file(parent / name / "thesis.txt", "the user's own");
    }
    // A copy of the application the user made, and a link to a marked folder.
    test::write_app_folder(parent / ".velmora-manager.old-backup", "1.0.0");
    test::write_app_folder(elsewhere, "1.0.0");
    test::write_file(elsewhere / kSideFolderMark, "");
    fs::create_directory_symlink(elsewhere, parent / ".velmora-manager.old-lnk123");
    test::write_file(parent / ".velmora-manager.old-file00", "not a folder: kept");
  };
  auto present = [&](const std::vector<std::string>& names) {
    std::size_t n = 0;
    for (const auto& name : names) n += fs::symlink_status(parent / name).type() != fs::file_type::not_found;
    return n;
  };

  make_leftovers();
  // A marked folder of another user (only the superuser can make one).
  if (::geteuid() == 0) {
    const fs::path foreign = parent / ".velmora-manager.old-uid999";
    test::write_file(foreign / kSideFolderMark, "");
    test::write_file(foreign / "thesis.txt", "another user's");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    others.push_back(foreign.filename().string());
  }
  const auto elsewhere_before = test::snapshot(elsewhere);
  {
    // An install in another process holds the lock.
    FileDescriptor held(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    remove_install_leftovers(app);
    EXPECT_EQ(present(ours), ours.size());
  }
  fs::rename(app / ".velmora-release", parent / "marker");
  remove_install_leftovers(app);
  EXPECT_EQ(present(ours), ours.size());
  fs::rename(parent / "marker", app / ".velmora-release");

  remove_install_leftovers(app);
  EXPECT_EQ(present(ours), 0u);
  EXPECT_EQ(present(others), others.size());
  for (const auto& name : others) {
    if (fs::exists(parent / name / "thesis.txt")) {
      EXPECT_NE(test::read_file(parent / name / "thesis.txt"), "") << name;
    }
  }
  EXPECT_TRUE(fs::exists(parent / ".velmora-manager.old-backup" / "velmora-manager"));
  EXPECT_EQ(test::snapshot(elsewhere), elsewhere_before);
  EXPECT_TRUE(fs::is_regular_file(parent / ".velmora-manager.old-file00"));
  EXPECT_EQ(test::snapshot(app), before);
}

// The application folder may hold what the user put there (a release
// unpacked into ~/Downloads makes that the application folder; a real unrar
// may take the stand-in's place). The update is refused, naming them, and
// the folder stays byte for byte as it was.
TEST_F(InstallTest, FolderHoldingTheUsersFilesIsNotReplaced) {
  // The layout of releases made before they listed their files.
  auto unlisted_app = [&] {
    fs::remove(app / kReleaseFileList);
    fs::remove_all(app / "resources");
    test::write_file(app / "web-extensions" / "libvelmora-bridge.so", "extension");
  };
  struct Case {
    const char* what;
    std::function<void()> add;
    std::string named;
  } cases[] = {
      {"a file", [&] { test::write_file(app / "thesis.pdf", std::string(5000, '\x7f')); }, "thesis.pdf"},
      {"a folder of photos", [&] { test::write_file(app / "Photos" / "a.jpg", "jpeg"); }, "Photos"},
      {"the downloaded tarball", [&] { test::write_file(app / "velmora-manager-2.0.0.tar.gz", "gz"); },
       "velmora-manager-2.0.0.tar.gz"},
      {"a real unrar", [&] { test::write_file(app / "unrar", "#!/bin/sh\necho real unrar\n"); }, "unrar (changed)"},
      {"a file in the release's folder", [&] { test::write_file(app / "resources" / "mine.txt", "x"); },
       "resources/mine.txt"},
      {"an empty folder", [&] { fs::create_directory(app / "Empty"); }, "Empty"},
      {"a link", [&] { fs::create_symlink("unrar", app / "my-unrar"); }, "my-unrar"},
      {"a file beside an unlisted release", [&] {
         unlisted_app();
         test::write_file(app / "thesis.pdf", "thesis");
       }, "thesis.pdf"},
      {"a folder beside an unlisted release", [&] {
         unlisted_app();
         test::write_file(app / "resources" / "notes.txt", "x");
       }, "resources"},
  };
  for (const auto& c : cases) {
    fs::remove_all(app);
    test::write_app_folder(app, "2.0.0");
    c.add();
    before = test::snapshot(app);
    auto r = install("2.1.0");
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), "the application folder " + app.string() + " holds entries that its release did not ship: " +
                             c.named + "; it is not replaced (give the application a folder of its own)")
        << c.what;
    EXPECT_EQ(test::snapshot(app), before) << c.what;
    expect_no_leftovers();
  }
  // Without them, the unlisted release is replaced.
  fs::remove_all(app);
  test::write_app_folder(app, "2.0.0");
  unlisted_app();
  ASSERT_TRUE(install("2.1.0").ok());
  EXPECT_EQ(run_app(), "velmora-manager 2.1.0\n");
  expect_no_leftovers();
}

// A file that reaches the folder while the release is unpacked is not the
// old release's: the old copy keeps it (in a folder the start-up leaves
// alone) instead of it being removed with the copy.
TEST_F(InstallTest, FileArrivingDuringTheUpdateIsKept) {
  options.before_swap = [&](const fs::path&) -> Result<void> {
    test::write_file(app / "arrived.txt", "the user's own");
    return ok();
  };
  testing::internal::CaptureStderr();
  ASSERT_TRUE(install("2.1.0").ok());
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("holds entries its release did not ship: arrived.txt"), std::string::npos) << printed;
  EXPECT_EQ(run_app(), "velmora-manager 2.1.0\n");
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path() != app) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  const auto kept_before = test::snapshot(kept[0]);
  EXPECT_EQ(kept_before.size(), 2u);  // the file and the folder itself
  EXPECT_EQ(test::read_file(kept[0] / "arrived.txt"), "the user's own");
  remove_install_leftovers(app);
  EXPECT_EQ(test::snapshot(kept[0]), kept_before);
}

// A newer release may be installed already and wait for a restart: the
// version on disk decides, not only the running one.
TEST_F(InstallTest, NeverBackToTheVersionOnDiskOrAnOlderOne) {
  fs::remove_all(app);
  test::write_app_folder(app, "2.2.0");
  before = test::snapshot(app);
  for (const char* version : {"2.1.0", "2.2.0", "2.2.0-rc.1"}) {
    auto r = install(version);
    ASSERT_FALSE(r.ok()) << version;
    EXPECT_EQ(r.error(), std::string("the release ") + version + " is not newer than the installed version 2.2.0");
    EXPECT_EQ(test::snapshot(app), before) << version;
    expect_no_leftovers();
  }
}

// The swap would move a read-only folder aside whole, and its old copy could
// not be removed: it is refused before anything is unpacked. Decided by the
// folders' write bits, so this holds when the tests run as the superuser.
TEST_F(InstallTest, ReadOnlyApplicationFolderIsRefused) {
  struct Case {
    const char* what;
    fs::path folder;
    std::string error;
  } cases[] = {
      {"the folder itself", app, "the application folder " + app.string() + " is read-only; it is not replaced"},
      {"a folder in it", app / "resources",
       "the application folder " + app.string() + " is read-only (its folder resources cannot be written)"},
  };
  for (const auto& c : cases) {
    fs::permissions(c.folder, fs::perms(0555));
    before = test::snapshot(app);
    auto r = install("2.1.0");
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.what << ": " << r.error();
    EXPECT_EQ(test::snapshot(app), before) << c.what;
    expect_no_leftovers();
    fs::permissions(c.folder, fs::perms(0755));
  }
  EXPECT_EQ(run_app(), "velmora-manager 2.0.0\n");
  ASSERT_TRUE(install("2.1.0").ok());
  expect_no_leftovers();
}

TEST_F(InstallTest, AcceptsDotSlashNamesAndStripsSpecialModeBits) {
  auto entries = test::app_entries("2.1.0");
  entries.insert(entries.begin(), {ArchiveEntry::Folder, "./", "", 0755});
  entries.push_back({ArchiveEntry::File, "./bin/tool", "x", 06777});
  auto files = test::app_files("2.1.0");
  files["bin/tool"] = "x";
  test::set_file_list(entries, files);
  auto r = install_release(test::make_tar_gz(entries), options);
  ASSERT_TRUE(r.ok()) << r.error();
  struct stat st {};
  ASSERT_EQ(::stat((app / "bin" / "tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(InstallTest, RefusesHostileOrBrokenReleasesAndKeepsTheInstalledFolder) {
  auto with = [](ArchiveEntry extra) {
    auto e = test::app_entries("6.6.6");
    e.push_back(std::move(extra));
    return test::make_tar_gz(e);
  };
  const std::string good = test::make_tar_gz(test::app_entries("6.6.6"));
  struct Case {
    const char* what;
    std::string archive;
    const char* error;
  } cases[] = {
      {"climbs out", with({ArchiveEntry::File, "../escaped", "x"}), "not a plain file or folder"},
      {"climbs out midway", with({ArchiveEntry::File, "resources/../../escaped", "x"}), "not a plain file or folder"},
      {"absolute", with({ArchiveEntry::File, "/tmp/vkcm-absolute-escape", "x"}), "not a plain file or folder"},
      {"symlink out", with({ArchiveEntry::Symlink, "resources/out", "../../.."}), "not a plain file or folder"},
      {"symlink inside", with({ArchiveEntry::Symlink, "link", "unrar"}), "not a plain file or folder"},
      {"hard link", with({ArchiveEntry::Hardlink, "hard", "/etc/passwd"}), "not a plain file or folder"},
      {"fifo", with({ArchiveEntry::Fifo, "pipe", ""}), "not a plain file or folder"},
      {"duplicate file", with({ArchiveEntry::File, "unrar", "again", 0755}), "cannot create"},
      {"no executable", test::make_tar_gz({{ArchiveEntry::File, "unrar", "x", 0755}}),
       "does not contain the application's executable"},
      {"executable not executable", test::make_tar_gz({{ArchiveEntry::File, "velmora-manager", "x", 0644}}),
       "does not contain the application's executable"},
      {"no release marker", [] {
         auto e = test::app_entries("6.6.6");
         e.pop_back();
         return test::make_tar_gz(e);
       }(), "the release does not contain the file .velmora-release"},
      {"marker of another platform", test::make_tar_gz(test::app_entries("2.1.0", "linux-other")),
       "the release marker .velmora-release names the platform linux-other, but this is "},
      {"marker longer than a line", [] {
         auto e = test::app_entries("2.1.0");
         e.back().content += std::string(2000, '#');
         return test::make_tar_gz(e);
       }(), "the release marker .velmora-release is not a single line"},
      {"not an archive", "this is not a tar.gz", "cannot read the release archive"},
      {"truncated", good.substr(0, good.size() / 2), "cannot read the release archive"},
      {"empty", "", "cannot read the release archive"},
  };
  for (const auto& c : cases) {
    auto r = install_release(c.archive, options);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
    EXPECT_EQ(test::snapshot(app), before) << c.what;
    expect_no_leftovers();
  }
  EXPECT_FALSE(fs::exists("/tmp/vkcm-absolute-escape"));
  EXPECT_EQ(run_app(), "velmora-manager 2.0.0\n");
}

// Names from the archive reach the dialog's error text escaped and cut.
TEST_F(InstallTest, ArchiveNamesInErrorsAreEscapedAndCut) {
  auto with = [](ArchiveEntry extra) {
    auto e = test::app_entries("2.1.0");
    e.push_back(std::move(extra));
    return test::make_tar_gz(e);
  };
  const std::string long_name(800 * 1024, 'n');
  struct Case {
    const char* what;
    std::string archive;
    std::string part;
  } cases[] = {
      {"an 800 KB name", with({ArchiveEntry::File, long_name, "x"}), "nnnn\u2026"},
      {"an 800 KB name that climbs out", with({ArchiveEntry::File, "../" + long_name, "x"}),
       "not a plain file or folder with a relative name: ../nnnn"},
      {"control characters", with({ArchiveEntry::File, "bad\x1b[2J\nname", "x"}), "bad\\x1b[2J\\x0aname"},
  };
  for (const auto& c : cases) {
    auto r = install_release(c.archive, options);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_LT(r.error().size(), 400u) << c.what;
    EXPECT_NE(r.error().find(c.part), std::string::npos) << c.what << ": " << r.error();
    EXPECT_TRUE(std::none_of(r.error().begin(), r.error().end(), [](unsigned char ch) { return ch < 0x20; }))
        << c.what;
    EXPECT_EQ(test::snapshot(app), before) << c.what;
    expect_no_leftovers();
  }
}

TEST_F(InstallTest, SizeLimitsStopAnArchiveBomb) {
  auto entries = test::app_entries("2.1.0");
  entries.push_back({ArchiveEntry::File, "big", std::string(1 << 20, '\0')});
  options.limits.max_bytes = 512 * 1024;
  auto r = install_release(test::make_tar_gz(entries), options);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("size limit"), std::string::npos) << r.error();
  EXPECT_EQ(test::snapshot(app), before);
}

TEST_F(InstallTest, FailureBetweenUnpackAndSwapLeavesTheOldVersionRunnable) {
  fs::path seen;
  options.before_swap = [&](const fs::path& staged) -> Result<void> {
    seen = staged;
    // The release is complete and checked at this point.
    EXPECT_EQ(test::run_program({(staged / "velmora-manager").string()}), "velmora-manager 2.1.0\n");
    return fail("injected failure");
  };
  auto r = install("2.1.0");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "injected failure");
  EXPECT_EQ(seen.parent_path(), dir.path());
  EXPECT_EQ(test::snapshot(app), before);
  EXPECT_EQ(run_app(), "velmora-manager 2.0.0\n");
  expect_no_leftovers();
}

// A folder that was not installed from a release, like a build folder or
// /usr/bin, is never swapped out.
TEST_F(InstallTest, FolderWithoutTheReleaseMarkerIsNeverReplaced) {
  fs::remove(app / ".velmora-release");
  test::write_file(app / "some-other-program", "x");
  before = test::snapshot(app);
  auto r = install("2.1.0");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("was not installed from a release"), std::string::npos) << r.error();
  EXPECT_EQ(test::snapshot(app), before);
  expect_no_leftovers();
}

TEST_F(InstallTest, MissingInstallFolderIsRefused) {
  options.install_dir = dir.path() / "not-there";
  auto r = install("2.1.0");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("cannot open"), std::string::npos) << r.error();
}

TEST_F(InstallTest, ConcurrentInstallsAreSerialised) {
  // While the first install waits between unpack and swap, the second one
  // must not start unpacking.
  std::atomic<int> inside{0}, most{0};
  options.before_swap = [&](const fs::path&) -> Result<void> {
    int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    --inside;
    return ok();
  };
  std::vector<std::thread> threads;
  std::vector<Result<void>> results(4, Result<void>{});
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      InstallOptions mine = options;
      mine.release.version = "2.1." + std::to_string(i);
      results[static_cast<std::size_t>(i)] =
          install_release(test::make_tar_gz(test::app_entries(mine.release.version)), mine);
    });
  for (auto& t : threads) t.join();
  // Whichever came first, an older one after a newer one is refused.
  for (const auto& r : results) {
    if (!r.ok()) {
      EXPECT_NE(r.error().find(" is not newer than the installed version 2.1."), std::string::npos) << r.error();
    }
  }
  EXPECT_TRUE(results.back().ok()) << results.back().error();
  EXPECT_EQ(most.load(), 1);
  // One whole release, the newest, not a mix of two.
  EXPECT_EQ(run_app(), "velmora-manager 2.1.3\n");
  EXPECT_EQ(test::read_file(app / "resources" / "notes.txt"), "resources of 2.1.3\n");
  expect_no_leftovers();
}

}  // namespace
}  // namespace vkcm::updater
