#pragma once
// The database file: its schema, its migration and the one way to open it.
#include <filesystem>
#include <string_view>

#include "result.hpp"
#include "sqlite_handle.hpp"

namespace vkcm::db {

inline constexpr int kSchemaVersion = 2;

// Opens (creating when missing) and migrates the file. Every database
// operation opens its own connection with this and drops it when done.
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

}  // namespace vkcm::db
