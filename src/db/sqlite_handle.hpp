#pragma once
// Owned SQLite handles: a connection closes and a statement finalizes when it
// goes out of scope, on every path.
#include <memory>
#include <string>

#include <sqlite3.h>

namespace vkcm::db {

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// "database error: {}" with the connection's current message.
std::string db_error(sqlite3* db);
std::string db_error(const std::string& message);

}  // namespace vkcm::db
