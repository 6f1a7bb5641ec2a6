#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "command_harness.hpp"
#include "db/database.hpp"
#include "db/statements.hpp"
#include "env_guard.hpp"
#include "preferences/preferences.hpp"
#include "temp_dir.hpp"

using namespace vkcm;
using vkcm::test::CommandHarness;
using vkcm::test::EnvGuard;
using vkcm::test::TempDir;

namespace {

// A harness whose HOME is a fresh folder, so the default download folder
// lies in the test's own space.
class PreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override { env.set("HOME", home.path().string()); }

  std::string default_folder() const { return (home.path() / "Velmora Sample Libraries").string(); }

  void store(const std::string& key, const std::string& value) {
    ASSERT_TRUE(db::write_meta(h.db_path(), key, value).ok());
  }
  void store_null(const std::string& key) {
    auto conn = db::open_database(h.db_path());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(db::execute(conn->get(), "INSERT OR REPLACE INTO meta (meta_key, meta_value) VALUES (?, NULL)", {key}).ok());
  }
  std::optional<std::string> stored(const std::string& key) {
    auto v = db::read_meta(h.db_path(), key);
    EXPECT_TRUE(v.ok()) << v.error();
    return v.ok() ? *v : std::nullopt;
  }
  // The five keys as stored, none for absent ones.
  std::vector<std::optional<std::string>> stored_keys() {
    std::vector<std::optional<std::string>> out;
    for (const char* k : {"download_server", "download_location", "should_delete_rar", "downloadManualOnly", "sorting_order"})
      out.push_back(stored(k));
    return out;
  }
  json defaults_json() const {
    return {{"downloadServer", "reg-eu-ireland"},
            {"downloadLocation", default_folder()},
            {"shouldDeleteRar", false},
            {"downloadManualOnly", false},
            {"sortingOrder", "purchase"}};
  }

  TempDir home;
  EnvGuard env;
  CommandHarness h;
};

}  // namespace

TEST_F(PreferencesTest, StoredValuesAsTheyReadBack) {
  EXPECT_EQ(h.call("get_preferences").value, defaults_json());
  EXPECT_EQ(h.call("download_location_preference").value, default_folder());

  struct Case {
    std::string key, value;
    std::string field;
    json expected;
  } cases[] = {
      {"download_server", "", "downloadServer", "reg-eu-ireland"},
      {"download_server", " ", "downloadServer", " "},
      {"download_server", "reg-us-east", "downloadServer", "reg-us-east"},
      {"sorting_order", "Letter", "sortingOrder", "purchase"},
      {"sorting_order", "date", "sortingOrder", "purchase"},
      {"sorting_order", "letter", "sortingOrder", "letter"},
      {"should_delete_rar", "1", "shouldDeleteRar", true},
      {"should_delete_rar", "true", "shouldDeleteRar", true},
      {"should_delete_rar", "True", "shouldDeleteRar", false},
      {"should_delete_rar", " 1", "shouldDeleteRar", false},
      {"should_delete_rar", "yes", "shouldDeleteRar", false},
      {"should_delete_rar", "0", "shouldDeleteRar", false},
      {"should_delete_rar", "", "shouldDeleteRar", false},
      {"downloadManualOnly", "1", "downloadManualOnly", true},
      {"downloadManualOnly", "TRUE", "downloadManualOnly", false},
      {"download_location", "", "downloadLocation", default_folder()},
  };
  for (const auto& c : cases) {
    store(c.key, c.value);
    json expected = defaults_json();
    expected[c.field] = c.expected;
    EXPECT_EQ(h.call("get_preferences").value, expected) << c.key << "=" << c.value;
    auto conn = db::open_database(h.db_path());
    ASSERT_TRUE(db::execute(conn->get(), "DELETE FROM meta WHERE meta_key = ?", {c.key}).ok());
  }

  store_null("download_server");
  store_null("should_delete_rar");
  EXPECT_EQ(h.call("get_preferences").value, defaults_json());
}

TEST_F(PreferencesTest, LocationIsTrimmedOnlyWhereItIsUsed) {
  const std::string padded = "\u00a0 \t/srv/Sample Libraries \u3000\u2003\n";
  store("download_location", padded);
  EXPECT_EQ(h.call("get_preferences").value["downloadLocation"], padded);
  EXPECT_EQ(h.call("download_location_preference").value, "/srv/Sample Libraries");
  EXPECT_EQ(download_location(h.db_path()), std::filesystem::path("/srv/Sample Libraries"));

  store("download_location", " \u00a0\t ");
  EXPECT_EQ(h.call("get_preferences").value["downloadLocation"], " \u00a0\t ");
  EXPECT_EQ(h.call("download_location_preference").value, default_folder());
}

TEST_F(PreferencesTest, DatabaseFailures) {
  // A folder where the database file should be: every read fails.
  TempDir other;
  const auto not_a_db = other.path() / "vkcm.db";
  std::filesystem::create_directories(not_a_db);
  auto prefs = load_preferences(not_a_db);
  ASSERT_FALSE(prefs.ok());
  EXPECT_EQ(prefs.error().rfind("database error: ", 0), 0u) << prefs.error();
  EXPECT_FALSE(read_meta_flag(not_a_db, "should_delete_rar"));
  EXPECT_EQ(download_location(not_a_db), std::filesystem::path(default_folder()));
}

TEST_F(PreferencesTest, DefaultFolderFollowsTheEnvironment) {
  struct Case {
    std::optional<std::string> home, userprofile;
    std::filesystem::path expected;
  } cases[] = {
      {"/home/u", "C:/Users/u", "/home/u/Velmora Sample Libraries"},
      {std::nullopt, "/profile", "/profile/Velmora Sample Libraries"},
      {std::nullopt, std::nullopt, "./Velmora Sample Libraries"},
      {"", "/profile", "Velmora Sample Libraries"},
  };
  for (const auto& c : cases) {
    EnvGuard e;
    e.set("HOME", c.home);
    e.set("USERPROFILE", c.userprofile);
    EXPECT_EQ(default_download_location(), c.expected) << c.expected;
    EXPECT_EQ(h.call("download_location_preference").value, c.expected.string());
    EXPECT_EQ(h.call("get_preferences").value["downloadLocation"], c.expected.string());
  }
}

TEST_F(PreferencesTest, SetPreferencesStoresAllFiveAndCreatesTheFolder) {
  EXPECT_TRUE(h.call("set_preferences", json{{"preferences", json::object()}}).value.is_null());
  using V = std::vector<std::optional<std::string>>;
  EXPECT_EQ(stored_keys(), (V{"reg-eu-ireland", default_folder(), "0", "0", "purchase"}));
  EXPECT_TRUE(std::filesystem::is_directory(default_folder()));

  const std::string folder = (home.path() / "a" / "b c" / "Libraries").string();
  json full = {{"downloadServer", "reg-apac-tokyo"}, {"downloadLocation", "  " + folder + "\u3000"},
               {"shouldDeleteRar", true},            {"downloadManualOnly", true},
               {"sortingOrder", "abc"},              {"unknownKey", 17}};
  EXPECT_TRUE(h.call("set_preferences", json{{"preferences", full}}).value.is_null());
  EXPECT_EQ(stored_keys(), (V{"reg-apac-tokyo", "  " + folder + "\u3000", "1", "1", "abc"}));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  json answered = h.call("get_preferences").value;
  EXPECT_EQ(answered["sortingOrder"], "purchase");
  EXPECT_EQ(answered["shouldDeleteRar"], true);
  EXPECT_EQ(h.call("download_location_preference").value, folder);

  // Blanks only: stored as given, no folder made.
  EXPECT_TRUE(h.call("set_preferences", json{{"preferences", {{"downloadLocation", "   "}}}}).value.is_null());
  EXPECT_EQ(stored("download_location"), "   ");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "   "));
}

TEST_F(PreferencesTest, ArrayForm) {
  using V = std::vector<std::optional<std::string>>;
  const std::string folder = (home.path() / "arr").string();
  EXPECT_TRUE(h.call("set_preferences", json{{"preferences", json::array({"reg-us-east", folder})}}).value.is_null());
  EXPECT_EQ(stored_keys(), (V{"reg-us-east", folder, "0", "0", "purchase"}));
  EXPECT_TRUE(h.call("set_preferences", json{{"preferences", json::array({"s", folder, true, false, "letter"})}})
                  .value.is_null());
  EXPECT_EQ(stored_keys(), (V{"s", folder, "1", "0", "letter"}));
}

TEST_F(PreferencesTest, ReaderErrorsWriteNothing) {
  const std::string folder = (home.path() / "never").string();
  const json cases[] = {
      json::array({"s", folder, false, false, "letter", "sixth"}),
      {{"shouldDeleteRar", 1}},
      {{"shouldDeleteRar", "true"}},
      {{"downloadManualOnly", nullptr}},
      {{"downloadServer", 5}, {"downloadLocation", folder}},
      {{"downloadLocation", folder}, {"sortingOrder", json::array()}},
      json::array({"s", folder, "1"}),
      "reg-us-east",
      nullptr,
      7,
  };
  for (const auto& prefs : cases) {
    auto a = h.call("set_preferences", json{{"preferences", prefs}});
    EXPECT_EQ(a.error().rfind("invalid args `preferences` for command `set_preferences`: ", 0), 0u) << a.error();
  }
  EXPECT_EQ(h.call("set_preferences", json::object()).error(),
            "invalid args `preferences` for command `set_preferences`: command set_preferences missing required key "
            "preferences");
  for (const auto& v : stored_keys()) EXPECT_EQ(v, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(PreferencesTest, UncreatableFolderChangesNothing) {
  ASSERT_TRUE(h.call("set_preferences", json{{"preferences", {{"downloadServer", "reg-us-west"}}}}).value.is_null());
  const auto before = stored_keys();

  const auto blocker = home.path() / "plain-file";
  test::write_file(blocker, "x");
  const std::string folder = (blocker / "Libraries").string();
  auto a = h.call("set_preferences", json{{"preferences", {{"downloadServer", "reg-sa-east-1"}, {"downloadLocation", " " + folder}}}});
  EXPECT_EQ(a.error(), "cannot create " + folder + ": Not a directory (os error 20)");
  EXPECT_EQ(stored_keys(), before);
}

TEST_F(PreferencesTest, FailedWriteRollsBackTheEarlierKeys) {
  ASSERT_TRUE(h.call("set_preferences", json{{"preferences", {{"downloadServer", "reg-us-west"}}}}).value.is_null());
  const auto before = stored_keys();
  auto conn = db::open_database(h.db_path());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(db::exec(conn->get(),
                       "CREATE TRIGGER refuse_sorting BEFORE INSERT ON meta WHEN NEW.meta_key = 'sorting_order' "
                       "BEGIN SELECT RAISE(ABORT, 'sorting order refused'); END;")
                  .ok());
  auto a = h.call("set_preferences", json{{"preferences", {{"downloadServer", "reg-eu-central-1"}, {"shouldDeleteRar", true}}}});
  EXPECT_EQ(a.error(), "database error: sorting order refused");
  EXPECT_EQ(stored_keys(), before);
}

TEST(DownloadServers, NineRegionsInOrder) {
  CommandHarness h;
  json servers = h.call("download_servers").value;
  ASSERT_EQ(servers.size(), 9u);
  const char* ids[] = {"reg-us-east",  "reg-us-west-2",  "reg-us-west",        "reg-eu-ireland", "reg-apac-sin",
                       "reg-apac-tokyo", "reg-sa-east-1", "reg-ap-southeast-2", "reg-eu-central-1"};
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(servers[i]["id"], ids[i]);
  EXPECT_EQ(servers[0], (json{{"id", "reg-us-east"}, {"label", "US Standard"}}));
  EXPECT_EQ(servers[6]["label"], "South America (Sao Paulo)");
  EXPECT_EQ(servers[8]["label"], "EU (Frankfurt)");
  EXPECT_EQ(h.call("download_servers").value, servers);
}
