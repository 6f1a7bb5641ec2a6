/*
 * Opens SQLite connections and brings the file's schema up to kSchemaVersion before a caller gets
 * one, so a connection from open_database has passed the migration. The migration runs in
 * with_write_transaction, which takes the write lock first and leaves undoing a failed run to the
 * Transaction guard. prepare and exec turn SQLite's codes into Results whose text is read from the
 * connection, so it is fetched before another call there can replace it.
 */
#include "db/database.hpp"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

namespace vkcm::db {

namespace {

// The creation batch: each table only when missing.
constexpr const char* kCreationBatch =
    "\n"
    "CREATE TABLE if not exists 'files' ( `file_id` TEXT, `file_title` TEXT, `file_size` INTEGER, "
    "`file_name` INTEGER, `download_url` TEXT, `md5_checksum` TEXT, `sha256_checksum` TEXT, "
    "`first_file` INTEGER, `prod_num` NUMERIC, `user_id` INTEGER, `type` TEXT, `download_order` INTEGER, "
    "`status` TEXT, PRIMARY KEY(`file_id`) );\n"
    "CREATE TABLE if not exists libraries ( `prod_num` INTEGER, `prod_name` TEXT, `date_purchased` INTEGER, "
    "`thumb` TEXT, `serial_no` TEXT, `download_code` TEXT, `user_id` INTEGER, `is_update` INTEGER, "
    "`download_state` TEXT, `is_installed` INTEGER, `install_location` TEXT, `download_count` INTEGER, "
    "`version_installed` TEXT, `version_latest` TEXT, `discontinued` INTEGER, `display_version_installed` TEXT, "
    "`display_version_latest` TEXT, `nicnt_name` TEXT, `change_log` TEXT, PRIMARY KEY(`prod_num`) );\n"
    "CREATE TABLE if not exists meta ( `meta_key` TEXT NOT NULL, `meta_value` TEXT, PRIMARY KEY(meta_key) );\n"
    "CREATE TABLE if not exists libmeta ( `id` INTEGER PRIMARY KEY AUTOINCREMENT, `prod_num` INTEGER NOT NULL, "
    "`meta_key` TEXT NOT NULL, `meta_value` TEXT );\n";

struct LaterColumn {
  const char* table;
  const char* column;
};
// Columns that a table created earlier may lack: `CREATE TABLE if not exists` leaves an existing
// table as it is, so they are added one by one. The creation batch has them too, and on a new file
// each is found and skipped.
constexpr LaterColumn kLaterColumns[] = {
    {"files", "sha256_checksum"},
    {"libraries", "display_version_installed"},
    {"libraries", "display_version_latest"},
    {"libraries", "nicnt_name"},
    {"libraries", "change_log"},
};

// SQLite answers 0 for a file whose user_version was never set, which is how migrate knows that
// the creation batch has to run.
Result<std::int64_t> read_user_version(sqlite3* db) {
  auto stmt = prepare(db, "PRAGMA user_version");
  if (!stmt) return std::move(stmt).take_error();
  int rc = sqlite3_step(stmt->get());
  if (rc != SQLITE_ROW) return fail(db_error(db));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt->get(), 0));
}

// The first look takes no write lock, so opening a current file does not queue behind writers. A
// version above kSchemaVersion is accepted and left as it is.
Result<void> migrate(Connection& connection) {
  sqlite3* db = connection.get();
  auto version = read_user_version(db);
  if (!version) return std::move(version).take_error();
  if (*version >= kSchemaVersion) return ok();

  // One writer migrates; a concurrent opener waits for it, then finds the
  // version already current when it reads it again under the lock.
  return with_write_transaction(connection, [db]() -> Result<void> {
    auto current = read_user_version(db);
    if (!current) return std::move(current).take_error();
    if (*current >= kSchemaVersion) return ok();
    // A file at 0 goes through both steps, 0 to 1 to 2; a file at 1 starts with the columns. The
    // version number belongs to the transaction, so a failure restores it together with the
    // tables.
    if (*current <= 0) {
      if (auto r = exec(db, kCreationBatch); !r) return r;
      if (auto r = exec(db, "PRAGMA user_version = 1"); !r) return r;
    }
    for (const auto& c : kLaterColumns)
      if (auto r = add_column_if_missing(db, c.table, c.column, "TEXT"); !r) return r;
    // Has to equal kSchemaVersion: with a lower number each open would migrate again.
    return exec(db, "PRAGMA user_version = 2");
  });
}

}  // namespace

std::string db_error(const std::string& message) { return "database error: " + message; }
std::string db_error(sqlite3* db) { return db_error(std::string(db ? sqlite3_errmsg(db) : "out of memory")); }

// The length is passed, so `sql` need not end in a null byte. Only the first statement of the text
// is compiled.
Result<Statement> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement stmt(raw);
  if (rc != SQLITE_OK) return fail(db_error(db));
  return stmt;
}

Result<void> exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return ok();
  // SQLite allocated the message, so it is copied before being freed; freeing null does nothing.
  std::string text = message ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return fail(db_error(text));
}

Result<Transaction> Transaction::begin_immediate(sqlite3* db) {
  if (auto r = exec(db, "BEGIN IMMEDIATE"); !r) return std::move(r).take_error();
  return Transaction(db);
}

// db_ is null after a move or a commit, so only a guard still in charge acts. SQLite can end a
// transaction by itself after some errors, such as a full disk; the autocommit check then skips
// the ROLLBACK.
Transaction::~Transaction() {
  if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Disarms the guard before COMMIT, so the destructor does nothing afterwards. Call it once per
// transaction.
Result<void> Transaction::commit() {
  sqlite3* db = db_;
  db_ = nullptr;
  auto r = exec(db, "COMMIT");
  // A failed COMMIT (a busy reader, a full disk) can leave the transaction
  // open: end it here so nothing of it remains on this connection.
  if (!r && !sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return r;
}

Result<void> add_column_if_missing(sqlite3* db, std::string_view table, std::string_view column,
                                   std::string_view declared_type) {
  {
    auto stmt = prepare(db, "PRAGMA table_info(" + std::string(table) + ")");
    if (!stmt) return std::move(stmt).take_error();
    int rc;
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
      const unsigned char* name = sqlite3_column_text(stmt->get(), 1);
      if (!name) {
        if (sqlite3_errcode(db) == SQLITE_NOMEM) return fail(db_error(db));
        continue;
      }
      int len = sqlite3_column_bytes(stmt->get(), 1);
      if (static_cast<std::size_t>(len) == column.size() &&
          strncasecmp(reinterpret_cast<const char*>(name), column.data(), column.size()) == 0)
        return ok();
    }
    // The loop also ends on an error; taking that for "column not found" would add a column that
    // may exist.
    if (rc != SQLITE_DONE) return fail(db_error(db));
  }
  std::string sql = "ALTER TABLE " + std::string(table) + " ADD COLUMN `" + std::string(column) + "` " +
                    std::string(declared_type);
  return exec(db, sql.c_str());
}

Result<Connection> open_database(const std::filesystem::path& path) {
  // The file holds serial numbers and download codes: a new one is private
  // to the user (SQLite gives its journals the same mode).
  if (int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  // SQLite usually sets the handle even when opening fails; it carries the error text and still
  // has to be closed.
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  Connection db(raw);  // closed on every failure below
  if (rc != SQLITE_OK) return fail(db_error(raw));
  sqlite3_extended_result_codes(db.get(), 1);
  // Set before migrate, so that its BEGIN IMMEDIATE waits for another opener's migration.
  sqlite3_busy_timeout(db.get(), 5000);
  if (auto r = migrate(db); !r) return std::move(r).take_error();
  return db;
}

}  // namespace vkcm::db
