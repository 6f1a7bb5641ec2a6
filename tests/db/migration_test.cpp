/*
 * Opens database files of different ages and conditions through db::open_database and checks the
 * schema, the rows and the errors that result. Old files are written with plain SQLite calls, so
 * that the code under test first sees them when it opens them. The schema version is read from
 * SQLite's user_version, and the column lists are compared in order. The last test lets several
 * threads open the same old file at once.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "db/database.hpp"
#include "temp_dir.hpp"

using namespace vkcm;
using vkcm::test::TempDir;

namespace {

// A new SQLite file reports 0 here until something sets the number.
std::int64_t user_version(sqlite3* db) {
  auto stmt = db::prepare(db, "PRAGMA user_version");
  EXPECT_EQ(sqlite3_step(stmt->get()), SQLITE_ROW);
  return sqlite3_column_int64(stmt->get(), 0);
}

// Field 1 of a table_info row is the column's name, and the rows come in table order. A table that
// does not exist gives no rows and so an empty list.
std::vector<std::string> columns(sqlite3* db, const std::string& table) {
  std::vector<std::string> out;
  auto stmt = db::prepare(db, "PRAGMA table_info(" + table + ")");
  while (sqlite3_step(stmt->get()) == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 1)));
  return out;
}

// A database as an older release left it: the tables without the five later
// columns, one row in each, at the given schema version.
void write_old_database(const std::filesystem::path& path, int version) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  db::Connection db(raw);
  std::string sql =
      "CREATE TABLE 'files' ( `file_id` TEXT, `file_title` TEXT, `file_size` INTEGER, `file_name` INTEGER, "
      "`download_url` TEXT, `md5_checksum` TEXT, `first_file` INTEGER, `prod_num` NUMERIC, `user_id` INTEGER, "
      "`type` TEXT, `download_order` INTEGER, `status` TEXT, PRIMARY KEY(`file_id`) );"
      "CREATE TABLE libraries ( `prod_num` INTEGER, `prod_name` TEXT, `date_purchased` INTEGER, `thumb` TEXT, "
      "`serial_no` TEXT, `download_code` TEXT, `user_id` INTEGER, `is_update` INTEGER, `download_state` TEXT, "
      "`is_installed` INTEGER, `install_location` TEXT, `download_count` INTEGER, `version_installed` TEXT, "
      "`version_latest` TEXT, `discontinued` INTEGER, PRIMARY KEY(`prod_num`) );"
      "CREATE TABLE meta ( `meta_key` TEXT NOT NULL, `meta_value` TEXT, PRIMARY KEY(meta_key) );"
      "CREATE TABLE libmeta ( `id` INTEGER PRIMARY KEY AUTOINCREMENT, `prod_num` INTEGER NOT NULL, "
      "`meta_key` TEXT NOT NULL, `meta_value` TEXT );"
      "INSERT INTO files (file_id, prod_num, status) VALUES ('f1', 7, 'UNPACKED');"
      "INSERT INTO libraries (prod_num, prod_name) VALUES (7, 'Strings');"
      "INSERT INTO meta VALUES ('eula_accepted', 'abc');"
      "PRAGMA user_version = " + std::to_string(version) + ";";
  ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
}

// The last four are the later columns. ALTER TABLE appends at the end, so a new file must declare
// them last, in the same order, for both kinds of file to match this list.
const std::vector<std::string> kLibraryColumns = {
    "prod_num", "prod_name", "date_purchased", "thumb", "serial_no", "download_code", "user_id",
    "is_update", "download_state", "is_installed", "install_location", "download_count",
    "version_installed", "version_latest", "discontinued", "display_version_installed",
    "display_version_latest", "nicnt_name", "change_log"};

}  // namespace

TEST(Migration, FreshFileGetsEveryTableAtVersionTwo) {
  TempDir t;
  auto db = db::open_database(t / "vkcm.db");
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(user_version(db->get()), 2);
  EXPECT_EQ(columns(db->get(), "libraries"), kLibraryColumns);
  EXPECT_EQ(columns(db->get(), "files").size(), 13u);
  EXPECT_EQ(columns(db->get(), "meta"), (std::vector<std::string>{"meta_key", "meta_value"}));
  EXPECT_EQ(columns(db->get(), "libmeta").size(), 4u);
}

TEST(Migration, OldFilesGainTheLaterColumnsAndKeepTheirRows) {
  // Version 0 is also what an empty file reports, so the number alone does not tell whether the
  // tables exist.
  for (int version : {0, 1}) {
    TempDir t;
    write_old_database(t / "vkcm.db", version);
    auto db = db::open_database(t / "vkcm.db");
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ(user_version(db->get()), 2);
    EXPECT_EQ(columns(db->get(), "libraries"), kLibraryColumns) << version;
    EXPECT_EQ(columns(db->get(), "files").back(), "sha256_checksum");
    auto stmt = db::prepare(db->get(), "SELECT prod_name, change_log FROM libraries WHERE prod_num = 7");
    ASSERT_EQ(sqlite3_step(stmt->get()), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0)), "Strings");
    // Rows from before the change hold NULL in an added column, not an empty text.
    EXPECT_EQ(sqlite3_column_type(stmt->get(), 1), SQLITE_NULL);
  }
}

// SQLite compares column names without regard to case. Adding change_log beside Change_Log would
// fail as a duplicate, so the check for present columns has to ignore case too.
TEST(Migration, CaseVariantColumnCountsAsPresent) {
  TempDir t;
  write_old_database(t / "vkcm.db", 1);
  {
    sqlite3* raw = nullptr;
    sqlite3_open((t / "vkcm.db").c_str(), &raw);
    db::Connection db(raw);
    ASSERT_EQ(sqlite3_exec(db.get(), "ALTER TABLE libraries ADD COLUMN `Change_Log` TEXT", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  // The first round migrates the file, the second opens it at version 2.
  for (int i = 0; i < 2; ++i) {
    auto db = db::open_database(t / "vkcm.db");
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ(user_version(db->get()), 2);
  }
}

// Version 7 lies above the current 2: the file opens, but keeps its number and its 15 library
// columns.
TEST(Migration, NewerAndCurrentVersionsAreLeftAlone) {
  TempDir t;
  write_old_database(t / "vkcm.db", 7);
  auto db = db::open_database(t / "vkcm.db");
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(user_version(db->get()), 7);
  EXPECT_EQ(columns(db->get(), "libraries").size(), 15u);
}

TEST(Migration, TextFileIsRefusedAndLeftByteIdentical) {
  TempDir t;
  const std::string text = "not a database\njust some text\n";
  test::write_file(t / "vkcm.db", text);
  auto db = db::open_database(t / "vkcm.db");
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().rfind("database error: ", 0), 0u);
  // The refused file must not have been overwritten or turned into a new database.
  EXPECT_EQ(test::read_file(t / "vkcm.db"), text);
}

// SQLite creates a missing file but not a missing folder, and opening must not create the folder
// either.
TEST(Migration, MissingFolderIsAnError) {
  TempDir t;
  auto db = db::open_database(t / "missing" / "vkcm.db");
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().rfind("database error: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(t / "missing"));
}

TEST(Migration, ConcurrentOpensOfAnOldFileAllSucceed) {
  // A race need not show in a single run, so each round starts again from a fresh old file.
  for (int round = 0; round < 5; ++round) {
    TempDir t;
    write_old_database(t / "vkcm.db", 1);
    // Sized before the threads start, so that each writes its own element without a lock and the
    // vector never moves.
    std::vector<std::string> errors(8);
    std::vector<std::thread> threads;
    // The index is captured by value, because the loop changes i while earlier threads still run.
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        auto db = db::open_database(t / "vkcm.db");
        if (!db) errors[i] = db.error();
      });
    for (auto& th : threads) th.join();
    // A thread that tried to add a column another had just added would leave a duplicate column
    // error here.
    for (const auto& e : errors) EXPECT_EQ(e, "");
    auto db = db::open_database(t / "vkcm.db");
    EXPECT_EQ(columns(db->get(), "libraries"), kLibraryColumns);
  }
}
