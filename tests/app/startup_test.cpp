/*
 * Runs the application's setup and checks what it leaves behind: folder and database on disk,
 * state objects registered by type, and messages on stderr. A plain CommandHarness has already run
 * setup when its constructor returns. CommandHarness h(false) leaves that call to the test, which
 * can first put an obstacle in the way. The last test calls the clean-up of install leftovers
 * directly and needs no harness.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api/api_client_state.hpp"
#include "app/startup.hpp"
#include "command_harness.hpp"
#include "db/database.hpp"
#include "db/db_state.hpp"
#include "download/download_registry.hpp"
#include "lib/task_runtime.hpp"
#include "lib/data_dir_state.hpp"
#include "orchestrate/download_queue_state.hpp"
#include "preferences/keychain.hpp"
#include "temp_dir.hpp"
#include "updater/installer.hpp"

using namespace vkcm;
using vkcm::test::CommandHarness;

TEST(Startup, FirstStartCreatesPrivateFolderAndDatabase) {
  // Capturing starts before the harness exists, because setup runs inside its constructor.
  testing::internal::CaptureStderr();
  CommandHarness h;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  struct stat st {};
  ASSERT_EQ(::stat(h.data_dir().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: 0700 gives access to the owner
  // alone, as 0600 does for the database below.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(h.db_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto& s = h.app().states;
  ASSERT_TRUE(s.find<DbState>());
  EXPECT_EQ(s.find<DbState>()->path, h.db_path());
  EXPECT_EQ(s.find<KeychainStore>()->service, "Velmora Manager");
  EXPECT_EQ(s.find<ApiClientState>()->base_url, h.app().config.store_base_url);
  ASSERT_TRUE(s.find<DownloadState>()->client);
  EXPECT_FALSE(*s.find<DownloadQueueState>()->paused);
  EXPECT_EQ(s.find<DataDirState>()->path, h.data_dir());
}

TEST(Startup, SecondRegistrationKeepsTheFirst) {
  CommandHarness h;
  auto first = h.app().states.find<DbState>();
  // A second object of a registered type is refused with false, and the lookup below must still
  // yield the very same object as before.
  EXPECT_FALSE(h.app().states.manage(std::make_shared<DbState>(DbState{"/elsewhere"})));
  EXPECT_EQ(h.app().states.find<DbState>(), first);
}

TEST(Startup, FolderNamedLikeTheDatabaseIsReportedAndStartGoesOn) {
  CommandHarness h(false);
  // SQLite cannot open a folder as a database file, so this makes the database step of setup fail.
  std::filesystem::create_directories(h.db_path());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(setup(h.app()).ok());
  std::string err = testing::internal::GetCapturedStderr();
  // Only the beginning is compared, since the rest is the detail of the database error.
  EXPECT_EQ(err.rfind("failed to initialise database at " + h.db_path().string() + ": database error: ", 0), 0u) << err;
  EXPECT_TRUE(h.app().states.find<DataDirState>());
  EXPECT_EQ(h.call("greet", json{{"name", "x"}}).value, "Hello, x! You've been greeted from C++!");
}

// Without a data folder setup gives up: the shell's error comes back unchanged and no DbState is
// registered.
TEST(Startup, DataDirErrorFailsSetupWithoutStates) {
  CommandHarness h(false);
  h.shell().set_data_dir_error("no home folder");
  auto r = setup(h.app());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no home folder");
  EXPECT_FALSE(h.app().states.find<DbState>());
}

TEST(Startup, ExistingDatabaseKeepsItsRows) {
  CommandHarness h;
  {
    // The block closes this connection before setup runs a second time on the same folder.
    auto db = db::open_database(h.db_path());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db::exec(db->get(), "INSERT INTO meta VALUES ('k', 'v')").ok());
  }
  testing::internal::CaptureStderr();
  ASSERT_TRUE(setup(h.app()).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  auto db = db::open_database(h.db_path());
  auto stmt = db::prepare(db->get(), "SELECT meta_value FROM meta WHERE meta_key = 'k'");
  ASSERT_EQ(sqlite3_step(stmt->get()), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0)), "v");
}

// A self-update cut short leaves its side folders beside the application
// folder; the next start removes them without holding up the window.
TEST(Startup, InstallLeftoversAreRemovedInTheBackground) {
  vkcm::test::TempDir dir;
  const auto app = dir / "velmora-manager";
  // Stands for the installed application, which must survive the clean-up of its neighbours.
  vkcm::test::write_file(app / ".velmora-release", "velmora-manager 2.0.0 linux-x86_64\n");
  for (const char* side : {".velmora-manager.update-Ab12cd", ".velmora-manager.old-Ef34gh"}) {
    vkcm::test::write_file(dir / side / "velmora-manager", "left over");
    vkcm::test::write_file(dir / side / vkcm::updater::kSideFolderMark, "");
  }
  start_removing_install_leftovers(app);
  // The removal runs as a background task; without this wait the checks below would race with it.
  TaskRuntime::wait_idle();
  EXPECT_FALSE(std::filesystem::exists(dir / ".velmora-manager.update-Ab12cd"));
  EXPECT_FALSE(std::filesystem::exists(dir / ".velmora-manager.old-Ef34gh"));
  EXPECT_TRUE(std::filesystem::exists(app / ".velmora-release"));
}
