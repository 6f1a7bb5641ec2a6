#pragma once
// The database file: its schema, its migration, the one way to open it and
// the one way to write in a transaction.
#include <filesystem>
#include <string_view>
#include <type_traits>

#include "db/sqlite_handle.hpp"
#include "lib/result.hpp"

namespace vkcm::db {

inline constexpr int kSchemaVersion = 2;

// Opens (creating when missing) and migrates the file, with a busy timeout
// of five seconds. Each command, and each worker run, opens one connection
// with this, passes it down to every operation it calls and drops it when
// it ends; no operation opens a connection of its own. Threads never share
// a connection: concurrent commands and runs each have their own.
Result<Connection> open_database(const std::filesystem::path& path);

// Adds `table`.`column` with the declared type unless the table already has
// a column of that name (SQLite column names compare case-insensitively).
Result<void> add_column_if_missing(sqlite3* db, std::string_view table, std::string_view column,
                                   std::string_view declared_type);

// Prepares one statement.
Result<Statement> prepare(sqlite3* db, std::string_view sql);

// Runs statements without results (a batch separated by semicolons).
Result<void> exec(sqlite3* db, const char* sql);

// A transaction that rolls back unless committed. Writers begin it with
// IMMEDIATE so a lock upgrade never fails at once under contention.
class Transaction {
 public:
  static Result<Transaction> begin_immediate(sqlite3* db);
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// Runs `work` (answering a Result) in one write transaction: BEGIN
// IMMEDIATE, then COMMIT when the work succeeds; a work that answers an
// error or throws is rolled back (the exception goes on). Transactions do
// not nest: on a connection that is already inside one, the work is not run
// and the call fails.
template <class Work>
std::invoke_result_t<Work&> with_write_transaction(Connection& db, Work&& work) {
  using Answer = std::invoke_result_t<Work&>;
  if (!sqlite3_get_autocommit(db.get()))
    return Answer(fail(db_error(std::string("a transaction is already open on this connection"))));
  auto tx = Transaction::begin_immediate(db.get());
  if (!tx) return Answer(std::move(tx).take_error());
  Answer answer = work();
  if (!answer) return answer;  // the guard rolls back
  if (auto committed = tx->commit(); !committed) return Answer(std::move(committed).take_error());
  return answer;
}

}  // namespace vkcm::db
