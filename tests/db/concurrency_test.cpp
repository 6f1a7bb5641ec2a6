/*
 * Holds SQLite's write lock on one connection while seven writers start on threads of their own,
 * then checks that each succeeded and that its rows arrived. A promise makes sure that the lock is
 * held before the first writer starts. The tables are read only after all writers and the holder
 * have finished.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "command_harness.hpp"
#include "db/statements.hpp"
#include "db_fixture.hpp"

using namespace vkcm;
using vkcm::test::CommandHarness;
using vkcm::test::DbFile;

namespace {
// Both overloads turn success into the empty text, so that commands and direct database calls fit
// one list of writers and a failed check shows the error.
std::string failure(const test::Answer& a) { return a.ok ? "" : a.error(); }
std::string failure(const Result<void>& r) { return r.ok() ? "" : r.error(); }
}  // namespace

// Another connection holds the write lock for two seconds; every writer
// waits for it within the busy timeout instead of failing at once, also those
// that read before they write.
TEST(Concurrency, WritersWaitForAnotherConnectionsWriteTransaction) {
  CommandHarness h;
  // The rows let the writers meet both cases: 'existing' is there to be updated, 'new' has to be
  // inserted.
  DbFile::exec_at(h.db_path(),
                  "INSERT INTO libraries (prod_num) VALUES (5), (6);"
                  "INSERT INTO files (file_id, prod_num, user_id) VALUES ('f', 5, 1);"
                  "INSERT INTO libmeta (prod_num, meta_key, meta_value) VALUES (5, 'existing', 'old');");

  std::promise<void> locked;
  std::thread holder([&] {
    auto db = db::open_database(h.db_path());
    ASSERT_TRUE(db.ok());
    // IMMEDIATE takes the write lock at BEGIN; a plain BEGIN would wait until the first write.
    ASSERT_EQ(sqlite3_exec(db->get(), "BEGIN IMMEDIATE; INSERT INTO meta VALUES ('holder', 'x');", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    locked.set_value();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the scenario: a long write transaction
    EXPECT_EQ(sqlite3_exec(db->get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  });
  locked.get_future().wait();

  const json libs = json::parse(R"([{"prod_num": 6}])");
  const json files = json::parse(R"([{"file_id": "g", "product_id": 6}])");
  std::vector<std::function<std::string()>> writers = {
      [&] { return failure(h.call("db_set_libmeta", json{{"prodNum", 5}, {"metaKey", "new"}, {"metaValue", "1"}})); },
      [&] { return failure(h.call("db_set_libmeta", json{{"prodNum", 5}, {"metaKey", "existing"}, {"metaValue", "2"}})); },
      [&] { return failure(h.call("db_upsert_libraries", json{{"userId", 1}, {"libs", libs}})); },
      [&] {
        return failure(h.call("db_upsert_files", json{{"userId", 1}, {"files", files}, {"libStatus", "DOWNLOADING"}}));
      },
      [&] { return failure(h.call("db_set_meta", json{{"metaKey", "k"}, {"metaValue", "v"}})); },
      [&] { return failure(db::set_file_status(h.db_path(), "f", "DOWNLOADED")); },
      [&] { return failure(db::mark_library_installed(h.db_path(), 5, "/lib", "1", "1")); },
  };
  std::vector<std::future<std::string>> results;
  // The async policy gives each writer a thread; a deferred one would start only in get(), one
  // after the other.
  for (auto& w : writers) results.push_back(std::async(std::launch::async, w));
  for (auto& r : results) EXPECT_EQ(r.get(), "");
  holder.join();

  // Ordered by id, the updated row comes first with its new value, and the added one follows.
  EXPECT_EQ(DbFile::rows_at(h.db_path(),
                            "SELECT meta_key, meta_value FROM libmeta WHERE meta_key NOT LIKE 'host:%' ORDER BY id"),
            "'existing'|'2';'new'|'1'");
  // Library 5 gets its state from mark_library_installed, library 6 from the libStatus passed
  // along with its file 'g'.
  EXPECT_EQ(DbFile::rows_at(h.db_path(), "SELECT prod_num, download_state FROM libraries ORDER BY prod_num"),
            "5|'INSTALLED';6|'DOWNLOADING'");
  EXPECT_EQ(DbFile::rows_at(h.db_path(), "SELECT file_id, status FROM files ORDER BY file_id"),
            "'f'|'DOWNLOADED';'g'|'DOWNLOADING'");
  // Two rows show that the holder's own insert was committed as well as the writer's.
  EXPECT_EQ(DbFile::rows_at(h.db_path(), "SELECT count(*) FROM meta WHERE meta_key IN ('holder', 'k')"), "2");
}
