#pragma once
// The single-statement operations of the installation pipeline and the
// preferences. Each runs one statement on the caller's connection, kept
// prepared there for the next call; none starts a transaction.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/sqlite_handle.hpp"
#include "lib/result.hpp"

namespace vkcm::db {

// One `files` row as the pipeline reads it.
struct FileRow {
  std::string file_id;
  std::optional<std::string> file_title;
  std::optional<std::int64_t> file_size;
  std::optional<std::string> download_url;
  std::optional<std::string> md5_checksum;
  std::optional<std::string> sha256_checksum;
  std::optional<std::int64_t> first_file;
  std::optional<std::string> type;
  std::optional<std::string> status;

  bool operator==(const FileRow&) const = default;
};

// One `libraries` row as the pipeline reads it.
struct LibraryRow {
  std::int64_t prod_num = 0;
  std::optional<std::string> prod_name;
  std::optional<std::string> install_location;
  std::optional<std::int64_t> is_update;
  std::optional<std::string> version_latest;
  std::optional<std::string> display_version_latest;
  std::optional<std::string> version_installed;
  std::optional<std::string> display_version_installed;
  std::optional<std::string> download_state;

  bool operator==(const LibraryRow&) const = default;
};

// A library's files in download order: `download_order` first (NULLs last),
// then insertion order. Any value of an unexpected storage class fails the
// whole call.
Result<std::vector<FileRow>> load_file_rows(Connection& db, std::int64_t prod_num);

// One result row of the `load_file_rows` statement (columns in FileRow order).
Result<FileRow> read_file_row(sqlite3_stmt* stmt);

Result<void> set_file_status(Connection& db, std::string_view file_id, std::string_view status);

// None when no row has that product number.
Result<std::optional<LibraryRow>> load_library_row(Connection& db, std::int64_t prod_num);

Result<void> set_install_location(Connection& db, std::int64_t prod_num, std::string_view location);

// Marks the library installed at `location`. An empty version (or display
// version) keeps the row's latest one as the installed one.
Result<void> mark_library_installed(Connection& db, std::int64_t prod_num, std::string_view location,
                                    std::string_view version, std::string_view display_version);

Result<void> store_download_state(Connection& db, std::int64_t prod_num, std::string_view state);

// A setting's value; none for an absent key and for a stored NULL alike.
Result<std::optional<std::string>> read_meta(Connection& db, std::string_view key);

// Replaces the whole row of the key.
Result<void> write_meta(Connection& db, std::string_view key, std::string_view value);

// The same operations for a caller that holds no connection: each opens one
// for its one statement and closes it again. Commands and worker runs pass
// the connection they hold instead.
Result<void> set_file_status(const std::filesystem::path& db_path, std::string_view file_id,
                             std::string_view status);
Result<std::optional<LibraryRow>> load_library_row(const std::filesystem::path& db_path, std::int64_t prod_num);
Result<void> mark_library_installed(const std::filesystem::path& db_path, std::int64_t prod_num,
                                    std::string_view location, std::string_view version,
                                    std::string_view display_version);
Result<std::optional<std::string>> read_meta(const std::filesystem::path& db_path, std::string_view key);
Result<void> write_meta(const std::filesystem::path& db_path, std::string_view key, std::string_view value);

// ---------------------------------------------------------------------------
// Building blocks for the other statements of the program.

// A bound parameter: NULL, a signed 64-bit integer or a text. A text is
// always bound as text, the empty one included.
using SqlParam = std::variant<std::monostate, std::int64_t, std::string_view>;

// Checks that the statement has exactly as many placeholders as values and
// binds them, parameter 1 first.
Result<void> bind_params(sqlite3_stmt* stmt, const std::vector<SqlParam>& params);
Result<void> bind_params(sqlite3_stmt* stmt, std::initializer_list<SqlParam> params);

// Prepares, binds and runs a statement that answers no rows.
Result<void> execute(sqlite3* db, std::string_view sql, const std::vector<SqlParam>& params);
// The same with the statement kept on the connection for the next call.
Result<void> execute(Connection& db, std::string_view sql, const std::vector<SqlParam>& params);

// Strict column readers: each accepts only the storage classes named.
Result<std::string> column_text(sqlite3_stmt* stmt, int col);                      // TEXT (UTF-8)
Result<std::optional<std::string>> column_opt_text(sqlite3_stmt* stmt, int col);  // NULL or TEXT
Result<std::int64_t> column_i64(sqlite3_stmt* stmt, int col);                      // INTEGER
Result<std::optional<std::int64_t>> column_opt_i64(sqlite3_stmt* stmt, int col);  // NULL or INTEGER

}  // namespace vkcm::db
