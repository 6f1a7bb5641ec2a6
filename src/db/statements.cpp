/*
 * Binds parameters, steps statements and reads typed columns, and builds on these the queries and
 * updates for files, libraries and meta values. The functions that take a Connection borrow its
 * kept statement, which is reset when the call returns, so results are copied out before that. The
 * overloads that take a path open a connection for one call and run the same code on it. The
 * column readers do not let SQLite convert a value: one of another storage class ends the call
 * with an error that names the column.
 */
#include "db/statements.hpp"

#include "db/database.hpp"

#include "lib/host_text.hpp"

namespace vkcm::db {

namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    case SQLITE_NULL: return "NULL";
    default: return "unknown";
  }
}

// SQLite can store a value of another class than the column declares, so the readers check the
// value itself and report a mismatch here, for example "column 2 (file_size) holds TEXT, expected
// INTEGER".
Error wrong_class(sqlite3_stmt* stmt, int col, int found, const char* expected) {
  const char* name = sqlite3_column_name(stmt, col);
  return fail(db_error("column " + std::to_string(col) + " (" + (name ? name : "?") + ") holds " +
                       storage_class_name(found) + ", expected " + expected));
}

// Opens the database for one operation of a caller that holds no
// connection.
template <class Operation>
auto on_own_connection(const std::filesystem::path& db_path, Operation&& operation)
    -> decltype(operation(std::declval<Connection&>())) {
  // The connection lives until this function returns, so an operation's result must not refer to
  // it or to its statements.
  auto db = open_database(db_path);
  if (!db) return std::move(db).take_error();
  return operation(*db);
}

// Steps a statement that answers no rows.
Result<void> step_done(sqlite3_stmt* stmt) {
  // An UPDATE that matches no row also ends with SQLITE_DONE, so callers get success and cannot
  // tell that nothing was changed.
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return ok();
  if (rc == SQLITE_ROW) return fail(db_error(std::string("statement answered rows where none were expected")));
  return fail(db_error(sqlite3_db_handle(stmt)));
}

// Binds the parameters in order to the statement's placeholders. SQLITE_TRANSIENT makes SQLite
// copy the texts, so the views need to be valid only during this call.
Result<void> bind_range(sqlite3_stmt* stmt, const SqlParam* params, std::size_t count) {
  int expected = sqlite3_bind_parameter_count(stmt);
  // SQLite treats an unbound placeholder as NULL, so without this check a forgotten parameter
  // would go unnoticed.
  if (expected != static_cast<int>(count))
    return fail(db_error("wrong number of parameters: the statement has " + std::to_string(expected) +
                         ", given " + std::to_string(count)));
  // SQLite numbers placeholders from 1, the array from 0.
  for (int i = 0; i < expected; ++i) {
    const SqlParam& p = params[i];
    int rc;
    if (const auto* n = std::get_if<std::int64_t>(&p)) {
      rc = sqlite3_bind_int64(stmt, i + 1, *n);
    } else if (const auto* t = std::get_if<std::string_view>(&p)) {
      // A null data pointer would bind NULL: the empty text stays a text.
      rc = sqlite3_bind_text64(stmt, i + 1, t->data() ? t->data() : "", t->size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
    } else {
      rc = sqlite3_bind_null(stmt, i + 1);
    }
    if (rc != SQLITE_OK) return fail(db_error(sqlite3_db_handle(stmt)));
  }
  return ok();
}

// "download_order IS NULL" is 0 for files with an order and 1 for those without, which puts the
// latter last: orders 2, NULL, 1 come out as 1, 2, NULL. Equal orders fall back to rowid.
// read_file_row reads these columns by number, so both must change together.
constexpr std::string_view kLoadFileRows =
    "SELECT file_id, file_title, file_size, download_url, md5_checksum, sha256_checksum, first_file, type, status "
    "FROM files WHERE prod_num = ? ORDER BY download_order IS NULL, download_order, rowid";
// Matches on file_id alone, whatever product the file belongs to.
constexpr std::string_view kSetFileStatus = "UPDATE files SET status = ? where file_id = ?";
// load_library_row reads these columns by number; a column added in the middle shifts the ones
// after it.
constexpr std::string_view kLoadLibraryRow =
    "SELECT prod_num, prod_name, install_location, is_update, version_latest, display_version_latest, "
    "version_installed, display_version_installed, download_state FROM libraries WHERE prod_num = ?";
constexpr std::string_view kSetInstallLocation = "UPDATE libraries SET install_location = ? WHERE prod_num = ?";
// NULLIF turns an empty version into NULL, and COALESCE then takes the latest known one. With
// version_latest 1.2, an empty version stores 1.2, while 1.1 stores 1.1. The display version works
// the same way by itself, so one can be given and the other fall back.
constexpr std::string_view kMarkLibraryInstalled =
    "UPDATE libraries SET install_location = ?, is_installed = 'INSTALLED', download_state = 'INSTALLED', "
    "version_installed = COALESCE(NULLIF(?, ''), version_latest), "
    "display_version_installed = COALESCE(NULLIF(?, ''), display_version_latest) WHERE prod_num = ?";
constexpr std::string_view kStoreDownloadState = "UPDATE libraries SET download_state = ? WHERE prod_num = ?";
constexpr std::string_view kReadMeta = "SELECT meta_value FROM meta WHERE meta_key = ?";
// OR REPLACE takes the place of a stored row only through a unique constraint on the key; without
// one it would add a second row.
constexpr std::string_view kWriteMeta = "INSERT OR REPLACE INTO meta ( meta_key, meta_value ) VALUES (?, ?)";

}  // namespace

Result<void> bind_params(sqlite3_stmt* stmt, const std::vector<SqlParam>& params) {
  return bind_range(stmt, params.data(), params.size());
}

Result<void> bind_params(sqlite3_stmt* stmt, std::initializer_list<SqlParam> params) {
  return bind_range(stmt, params.begin(), params.size());
}

// For a bare handle, which keeps no statements: the SQL is compiled for this call and finalized on
// return.
Result<void> execute(sqlite3* db, std::string_view sql, const std::vector<SqlParam>& params) {
  auto stmt = prepare(db, sql);
  if (!stmt) return std::move(stmt).take_error();
  if (auto r = bind_params(stmt->get(), params); !r) return r;
  return step_done(stmt->get());
}

// The connection keeps one statement per distinct SQL text until it closes. Pass changing values
// as parameters, since writing them into the text would add a kept statement for each value.
Result<void> execute(Connection& db, std::string_view sql, const std::vector<SqlParam>& params) {
  auto stmt = db.kept_statement(sql);
  if (!stmt) return std::move(stmt).take_error();
  if (auto r = bind_params(stmt->get(), params); !r) return r;
  return step_done(stmt->get());
}

Result<std::string> column_text(sqlite3_stmt* stmt, int col) {
  // The class is read before the text, because SQLite no longer defines it once a read has
  // converted the value.
  int type = sqlite3_column_type(stmt, col);
  if (type != SQLITE_TEXT) return wrong_class(stmt, col, type, "TEXT");
  const auto* data = sqlite3_column_text(stmt, col);
  if (!data) return fail(db_error(sqlite3_db_handle(stmt)));  // out of memory
  // Copied, as SQLite's buffer is valid only until the next step or reset. The explicit length
  // keeps zero bytes inside the text.
  std::string value(reinterpret_cast<const char*>(data), static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
  if (!is_utf8(value)) {
    const char* name = sqlite3_column_name(stmt, col);
    return fail(db_error("column " + std::to_string(col) + " (" + (name ? name : "?") +
                         ") holds text that is not valid UTF-8"));
  }
  return value;
}

// NULL becomes an empty optional, while an empty text stays a present, empty string.
Result<std::optional<std::string>> column_opt_text(sqlite3_stmt* stmt, int col) {
  if (sqlite3_column_type(stmt, col) == SQLITE_NULL) return std::optional<std::string>();
  auto v = column_text(stmt, col);
  if (!v) return std::move(v).take_error();
  return std::optional<std::string>(std::move(*v));
}

// NULL is an error here, and so is a REAL such as 1.0; use column_opt_i64 where NULL is allowed.
Result<std::int64_t> column_i64(sqlite3_stmt* stmt, int col) {
  int type = sqlite3_column_type(stmt, col);
  if (type != SQLITE_INTEGER) return wrong_class(stmt, col, type, "INTEGER");
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt, col));
}

Result<std::optional<std::int64_t>> column_opt_i64(sqlite3_stmt* stmt, int col) {
  int type = sqlite3_column_type(stmt, col);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>();
  if (type != SQLITE_INTEGER) return wrong_class(stmt, col, type, "INTEGER");
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt, col));
}

// The statement must stand on a row with the columns of kLoadFileRows. The file id is required, so
// NULL there fails the row; the other fields may be NULL.
Result<FileRow> read_file_row(sqlite3_stmt* stmt) {
  FileRow row;
  // Each reader fills its field or ends the row with its error.
  std::optional<Error> error;
  auto text = [&](int col, std::optional<std::string>& out) {
    // Once a reader has failed, the later ones do nothing, so the error returned is that of the
    // first bad column.
    if (error) return;
    auto v = column_opt_text(stmt, col);
    if (v) out = std::move(*v);
    else error = std::move(v).take_error();
  };
  auto integer = [&](int col, std::optional<std::int64_t>& out) {
    if (error) return;
    auto v = column_opt_i64(stmt, col);
    if (v) out = *v;
    else error = std::move(v).take_error();
  };
  auto id = column_text(stmt, 0);
  if (!id) return std::move(id).take_error();
  row.file_id = std::move(*id);
  text(1, row.file_title);
  integer(2, row.file_size);
  text(3, row.download_url);
  text(4, row.md5_checksum);
  text(5, row.sha256_checksum);
  integer(6, row.first_file);
  text(7, row.type);
  text(8, row.status);
  if (error) return std::move(*error);
  return row;
}

// A product without files gives an empty list, not an error. One unreadable row fails the whole
// call, so a caller does not get a partial list.
Result<std::vector<FileRow>> load_file_rows(Connection& db, std::int64_t prod_num) {
  auto stmt = db.kept_statement(kLoadFileRows);
  if (!stmt) return std::move(stmt).take_error();
  if (auto r = bind_params(stmt->get(), {prod_num}); !r) return std::move(r).take_error();
  std::vector<FileRow> rows;
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    auto row = read_file_row(stmt->get());
    if (!row) return std::move(row).take_error();
    rows.push_back(std::move(*row));
  }
  if (rc != SQLITE_DONE) return fail(db_error(db.get()));
  return rows;
}

Result<void> set_file_status(Connection& db, std::string_view file_id, std::string_view status) {
  // Parameters follow the order of the placeholders, status first, which is the reverse of this
  // function's arguments. Both are texts, so a swap would compile and go unnoticed.
  return execute(db, kSetFileStatus, {status, file_id});
}

Result<std::optional<LibraryRow>> load_library_row(Connection& db, std::int64_t prod_num) {
  auto stmt = db.kept_statement(kLoadLibraryRow);
  if (!stmt) return std::move(stmt).take_error();
  sqlite3_stmt* s = stmt->get();
  if (auto r = bind_params(s, {prod_num}); !r) return std::move(r).take_error();
  int rc = sqlite3_step(s);
  // No such product is a normal answer, an empty optional, and differs from a failed read.
  if (rc == SQLITE_DONE) return std::optional<LibraryRow>();
  if (rc != SQLITE_ROW) return fail(db_error(db.get()));

  LibraryRow row;
  auto num = column_i64(s, 0);
  if (!num) return std::move(num).take_error();
  row.prod_num = *num;
  // Pairs a column number with the member it fills, so that one loop reads the texts. Column 3 is
  // left out because is_update is an integer, read after the loop.
  struct TextField {
    int col;
    std::optional<std::string> LibraryRow::*field;
  };
  static constexpr TextField kTexts[] = {
      {1, &LibraryRow::prod_name},          {2, &LibraryRow::install_location},
      {4, &LibraryRow::version_latest},     {5, &LibraryRow::display_version_latest},
      {6, &LibraryRow::version_installed},  {7, &LibraryRow::display_version_installed},
      {8, &LibraryRow::download_state},
  };
  for (const auto& f : kTexts) {
    auto v = column_opt_text(s, f.col);
    if (!v) return std::move(v).take_error();
    row.*(f.field) = std::move(*v);
  }
  auto is_update = column_opt_i64(s, 3);
  if (!is_update) return std::move(is_update).take_error();
  row.is_update = *is_update;
  return std::optional<LibraryRow>(std::move(row));
}

Result<void> set_install_location(Connection& db, std::int64_t prod_num, std::string_view location) {
  return execute(db, kSetInstallLocation, {location, prod_num});
}

Result<void> mark_library_installed(Connection& db, std::int64_t prod_num, std::string_view location,
                                    std::string_view version, std::string_view display_version) {
  // The order is that of the placeholders in kMarkLibraryInstalled, with the product number last
  // for its WHERE.
  return execute(db, kMarkLibraryInstalled, {location, version, display_version, prod_num});
}

Result<void> store_download_state(Connection& db, std::int64_t prod_num, std::string_view state) {
  return execute(db, kStoreDownloadState, {state, prod_num});
}

// A key that is not stored and a key stored with NULL both give an empty optional.
Result<std::optional<std::string>> read_meta(Connection& db, std::string_view key) {
  auto stmt = db.kept_statement(kReadMeta);
  if (!stmt) return std::move(stmt).take_error();
  if (auto r = bind_params(stmt->get(), {key}); !r) return std::move(r).take_error();
  int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return fail(db_error(db.get()));
  // The text is copied into the result before the statement is reset at the end of this function.
  return column_opt_text(stmt->get(), 0);
}

Result<void> write_meta(Connection& db, std::string_view key, std::string_view value) {
  return execute(db, kWriteMeta, {key, value});
}

Result<void> set_file_status(const std::filesystem::path& db_path, std::string_view file_id,
                             std::string_view status) {
  // The inner call gets a Connection, so it picks the other overload and does not call itself. The
  // path forms below work the same way. Calls on a path run on separate connections and cannot
  // share a transaction; use the Connection forms for that.
  return on_own_connection(db_path, [&](Connection& db) { return set_file_status(db, file_id, status); });
}

Result<std::optional<LibraryRow>> load_library_row(const std::filesystem::path& db_path, std::int64_t prod_num) {
  // The row owns its strings, so it stays valid after the connection has closed.
  return on_own_connection(db_path, [&](Connection& db) { return load_library_row(db, prod_num); });
}

Result<void> mark_library_installed(const std::filesystem::path& db_path, std::int64_t prod_num,
                                    std::string_view location, std::string_view version,
                                    std::string_view display_version) {
  return on_own_connection(db_path, [&](Connection& db) {
    return mark_library_installed(db, prod_num, location, version, display_version);
  });
}

Result<std::optional<std::string>> read_meta(const std::filesystem::path& db_path, std::string_view key) {
  return on_own_connection(db_path, [&](Connection& db) { return read_meta(db, key); });
}

Result<void> write_meta(const std::filesystem::path& db_path, std::string_view key, std::string_view value) {
  return on_own_connection(db_path, [&](Connection& db) { return write_meta(db, key, value); });
}

}  // namespace vkcm::db
