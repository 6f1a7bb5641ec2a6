/*
 * Keeps three `libmeta` rows per library that describe its last queued file list, and reads them
 * back. record_queued_lists groups the records by product, takes the versions from the library's
 * row and overwrites the earlier values. It starts no transaction: upsert_files calls it inside
 * the one that stores the files, so both are kept or dropped together.
 */
#include "db/queued_list.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "db/database.hpp"
#include "db/statements.hpp"

namespace vkcm::db {

namespace {

// Per-library values of the host's own, beside the page's keys.
constexpr std::string_view kVersionKey = "host:queued_version";
constexpr std::string_view kDisplayVersionKey = "host:queued_display_version";
// Its value is a JSON array of strings, such as `["a1","a2"]`.
constexpr std::string_view kFilesKey = "host:queued_files";

// One row per (library, key), as the page's own writer keeps them.
Result<void> set_value(Connection& db, std::int64_t prod_num, std::string_view key, const SqlParam& value) {
  if (auto r = execute(db, "UPDATE libmeta SET meta_value = ? WHERE prod_num = ? AND meta_key = ?",
                       {value, prod_num, key});
      !r)
    return r;
  // SQLite counts the rows an UPDATE matched, even when the value stays the same, so zero means
  // that the pair is not stored yet.
  if (sqlite3_changes(db.get()) > 0) return ok();
  return execute(db, "INSERT INTO libmeta ( prod_num, meta_key, meta_value ) VALUES (?, ?, ?)",
                 {prod_num, key, value});
}

// No row is an empty optional, not an error. Should the pair have several rows, the one with the
// lowest id is read.
Result<std::optional<std::string>> read_value(Connection& db, std::int64_t prod_num, std::string_view key) {
  auto stmt = db.kept_statement("SELECT meta_value FROM libmeta WHERE prod_num = ? AND meta_key = ? ORDER BY id LIMIT 1");
  if (!stmt) return std::move(stmt).take_error();
  if (auto r = bind_params(stmt->get(), {prod_num, key}); !r) return std::move(r).take_error();
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return fail(db_error(db.get()));
  return column_opt_text(stmt->get(), 0);
}

}  // namespace

Result<void> record_queued_lists(Connection& db, const std::vector<FileInput>& records) {
  // Ids keep the order of the records within their product: (7, a), (3, b), (7, c) gives 3: [b]
  // and 7: [a, c].
  std::map<std::int64_t, std::vector<std::string>> lists;
  for (const auto& r : records) lists[r.product_id].emplace_back(r.file_id);
  for (const auto& [prod, ids] : lists) {
    auto library = load_library_row(db, prod);
    if (!library) return std::move(library).take_error();
    if (!*library) continue;  // files of a library not in the collection
    const auto& row = **library;
    // A missing version is stored as empty text instead of being skipped, so that no value from an
    // earlier queueing stays behind.
    const std::string version = row.version_latest.value_or("");
    const std::string display = row.display_version_latest.value_or("");
    // By default dump throws on text that is not UTF-8; `replace` writes the replacement character
    // instead.
    const std::string list = nlohmann::json(ids).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (auto r = set_value(db, prod, kVersionKey, std::string_view(version)); !r) return r;
    if (auto r = set_value(db, prod, kDisplayVersionKey, std::string_view(display)); !r) return r;
    if (auto r = set_value(db, prod, kFilesKey, std::string_view(list)); !r) return r;
  }
  return ok();
}

Result<QueuedList> load_queued_list(Connection& db, std::int64_t prod_num) {
  QueuedList queued;
  auto version = read_value(db, prod_num, kVersionKey);
  if (!version) return std::move(version).take_error();
  auto display = read_value(db, prod_num, kDisplayVersionKey);
  if (!display) return std::move(display).take_error();
  auto files = read_value(db, prod_num, kFilesKey);
  if (!files) return std::move(files).take_error();
  queued.version = std::move(*version);
  queued.display_version = std::move(*display);
  if (*files) {
    try {
      // get throws as well when the text is valid JSON but not an array of strings. The assignment
      // comes last, so file_ids then stays empty.
      queued.file_ids = nlohmann::json::parse(**files).get<std::vector<std::string>>();
    } catch (const nlohmann::json::exception&) {
      // Not ours to read: counted as if nothing had been kept.
    }
  }
  return queued;
}

}  // namespace vkcm::db
