#pragma once
// Owned SQLite handles: a connection closes and a statement finalizes when it
// goes out of scope, on every path. A connection also keeps the statements a
// command or worker run prepares again and again, so that each is compiled
// once per connection.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "lib/result.hpp"

namespace vkcm::db {

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// "database error: {}" with the connection's current message.
std::string db_error(sqlite3* db);
std::string db_error(const std::string& message);

// A kept statement lent out for one use. When the use ends the statement is
// reset and its bindings cleared, so it holds no lock and no bound text
// beyond the use.
class StatementUse {
 public:
  StatementUse(StatementUse&& other) noexcept
      : stmt_(other.stmt_), owned_(std::move(other.owned_)), lent_(other.lent_) {
    other.stmt_ = nullptr;
    other.lent_ = nullptr;
  }
  StatementUse& operator=(StatementUse&&) = delete;
  ~StatementUse();

  sqlite3_stmt* get() const { return stmt_; }

 private:
  friend class Connection;
  StatementUse(sqlite3_stmt* kept, bool* lent) : stmt_(kept), lent_(lent) { *lent_ = true; }
  explicit StatementUse(Statement own) : stmt_(own.get()), owned_(std::move(own)) {}

  sqlite3_stmt* stmt_ = nullptr;
  Statement owned_;       // a statement of this use only
  bool* lent_ = nullptr;  // the kept statement's in-use mark
};

// One open database connection. It belongs to one command or worker run and
// to one thread at a time; it is never shared between threads.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* raw) : db_(raw) {}

  sqlite3* get() const { return db_.get(); }
  explicit operator bool() const { return db_ != nullptr; }

  // The statement of `sql`, prepared on its first use on this connection and
  // kept until the connection closes. A statement already lent out (a use
  // inside a use of the same text) is prepared afresh for the inner use.
  Result<StatementUse> kept_statement(std::string_view sql);

 private:
  struct Kept {
    Statement stmt;
    bool lent = false;
  };
  std::unique_ptr<sqlite3, ConnectionCloser> db_;
  std::map<std::string, Kept, std::less<>> kept_;  // finalized before db_ closes
};

}  // namespace vkcm::db
