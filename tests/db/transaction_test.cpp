#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "db/database.hpp"
#include "db/statements.hpp"
#include "db_fixture.hpp"

using namespace vkcm;
using vkcm::test::DbFile;

namespace {

Result<void> write_key(db::Connection& db, const char* key) { return db::write_meta(db, key, "v"); }

}  // namespace

// What one write transaction leaves behind, seen from another connection:
// everything of a work that succeeds, nothing of one that fails or throws,
// and a nested use is refused without touching the outer transaction.
TEST(WriteTransaction, CommitsOnlyWhatSucceeds) {
  struct Case {
    const char* what;
    std::function<Result<int>(db::Connection&)> work;
    const char* error;  // the call's error, or empty when it succeeds
    bool throws;
    const char* stored;  // meta keys stored afterwards
  };
  const Case cases[] = {
      {"success", [](db::Connection& db) -> Result<int> {
         if (auto r = write_key(db, "a"); !r) return std::move(r).take_error();
         if (auto r = write_key(db, "b"); !r) return std::move(r).take_error();
         return 42;
       },
       "", false, "'a';'b'"},
      {"error value", [](db::Connection& db) -> Result<int> {
         (void)write_key(db, "a");
         return fail("the work failed");
       },
       "the work failed", false, ""},
      {"database error", [](db::Connection& db) -> Result<int> {
         (void)write_key(db, "a");
         auto r = db::execute(db, "INSERT INTO no_such_table VALUES (1)", {});
         if (!r) return std::move(r).take_error();
         return 1;
       },
       "database error: no such table: no_such_table", false, ""},
      {"exception", [](db::Connection& db) -> Result<int> {
         (void)write_key(db, "a");
         throw std::runtime_error("thrown");
       },
       "", true, ""},
      {"nested use", [](db::Connection& db) -> Result<int> {
         (void)write_key(db, "outer");
         auto inner = db::with_write_transaction(db, [&]() -> Result<void> { return write_key(db, "inner"); });
         if (inner) return fail("the nested transaction ran");
         EXPECT_EQ(inner.error(), "database error: a transaction is already open on this connection");
         return 1;
       },
       "", false, "'outer'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DbFile f;
    db::Connection& db = f.db();
    if (c.throws) {
      EXPECT_THROW((void)db::with_write_transaction(db, [&] { return c.work(db); }), std::runtime_error);
    } else {
      auto r = db::with_write_transaction(db, [&] { return c.work(db); });
      EXPECT_EQ(r.ok() ? "" : r.error(), c.error);
      if (r && std::string(c.what) == "success") {
        EXPECT_EQ(*r, 42);
      }
    }
    EXPECT_TRUE(sqlite3_get_autocommit(db.get())) << "the transaction is still open";
    EXPECT_EQ(f.rows("SELECT meta_key FROM meta ORDER BY meta_key"), c.stored);
    // The connection takes the next transaction.
    ASSERT_TRUE(db::with_write_transaction(db, [&] { return write_key(db, "z"); }).ok());
  }
}

// Kept statements: one compiled statement per text and connection, reset
// after each use so that no read lock outlives it, and a second statement
// for a use inside a use of the same text.
TEST(KeptStatements, ResetAfterUseAndFreshWhenNested) {
  DbFile f;
  f.exec("INSERT INTO meta VALUES ('a', '1'), ('b', '2');");
  db::Connection& db = f.db();
  const char* sql = "SELECT meta_key FROM meta ORDER BY meta_key";
  sqlite3_stmt* first = nullptr;
  {
    auto outer = db.kept_statement(sql);
    ASSERT_TRUE(outer.ok()) << outer.error();
    first = outer->get();
    ASSERT_EQ(sqlite3_step(first), SQLITE_ROW);  // a read in progress
    auto inner = db.kept_statement(sql);
    ASSERT_TRUE(inner.ok());
    EXPECT_NE(inner->get(), first);
    ASSERT_EQ(sqlite3_step(inner->get()), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(inner->get(), 0)), "a");
    ASSERT_EQ(sqlite3_step(first), SQLITE_ROW);  // the outer read goes on undisturbed
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(first, 0)), "b");
  }
  EXPECT_EQ(sqlite3_stmt_busy(first), 0);
  // Another connection can write: no lock is left behind.
  f.exec("INSERT INTO meta VALUES ('c', '3');");
  auto again = db.kept_statement(sql);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), first);

  auto bad = db.kept_statement("SELECT * FROM no_such_table");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "database error: no such table: no_such_table");
}
