/*
 * Lends out statements by their SQL text: the first use compiles and keeps one, and the end of a
 * use makes it ready for the next.
 */
#include "db/sqlite_handle.hpp"

namespace vkcm::db {

StatementUse::~StatementUse() {
  // A moved-from use has no statement, and an owned one is finalized by its member, so neither has
  // a mark to clear.
  if (!stmt_ || owned_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  *lent_ = false;
}

Result<StatementUse> Connection::kept_statement(std::string_view sql) {
  auto prepare_one = [this, sql](unsigned flags) -> Result<Statement> {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()), flags, &raw, nullptr);
    Statement stmt(raw);
    if (rc != SQLITE_OK) return fail(db_error(db_.get()));
    return stmt;
  };
  auto it = kept_.find(sql);
  if (it != kept_.end() && it->second.lent) {
    auto own = prepare_one(0);
    if (!own) return std::move(own).take_error();
    return StatementUse(std::move(*own));
  }
  if (it == kept_.end()) {
    auto stmt = prepare_one(SQLITE_PREPARE_PERSISTENT);
    if (!stmt) return std::move(stmt).take_error();
    it = kept_.emplace(std::string(sql), Kept{std::move(*stmt), false}).first;
  }
  // Map entries stay in place when others are added, so both pointers remain valid.
  return StatementUse(it->second.stmt.get(), &it->second.lent);
}

}  // namespace vkcm::db
