/*
 * Carries a library update whose files were moved into place, but whose result was not yet stored,
 * over to the next run. The update's record travels as JSON text in the staging folder's journal;
 * settling reads it back, writes the version file and the database rows, and only then discards
 * the staging folder. At start this is done for the libraries that have an install location.
 */
#include "orchestrate/update_record.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "db/database.hpp"
#include "extract/version_file.hpp"
#include "lib/host_text.hpp"
#include "orchestrate/library_paths.hpp"
#include "orchestrate/library_status.hpp"
#include "orchestrate/update_staging.hpp"

namespace vkcm {

namespace fs = std::filesystem;

// Compact, one-line JSON. The replace handler puts U+FFFD in place of invalid UTF-8, where the
// default handler would throw.
std::string record_text(const UpdateRecord& r) {
  return nlohmann::json{{"ids", r.ids}, {"location", r.location}, {"version", r.version},
                        {"display_version", r.display_version}}
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// All four keys must be present with the right types: {"ids":[]} alone gives nullopt, because
// at("location") throws.
std::optional<UpdateRecord> parse_record(std::string_view text) {
  try {
    const auto j = nlohmann::json::parse(text);
    return UpdateRecord{j.at("ids").get<std::vector<std::string>>(), j.at("location").get<std::string>(),
                        j.at("version").get<std::string>(), j.at("display_version").get<std::string>()};
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// A location that is not an existing directory gives its parent, so a file /lib/A/a.bin gives
// /lib/A; a bare name has no parent and is returned as it is.
fs::path version_file_folder(const std::string& location) {
  std::error_code ec;
  if (fs::is_directory(location, ec)) return location;
  fs::path parent = fs::path(location).parent_path();
  return parent.empty() ? fs::path(location) : parent;
}

void write_installed_version(std::int64_t prod_num, const std::string& name, const std::string& location,
                             const std::string& version, const std::string& display_version) {
  extract::VersionFile file{prod_num, name, version, display_version};
  std::string error;
  try {
    auto written = extract::write_version_file(version_file_folder(location), file);
    if (written) return;
    error = written.error();
  } catch (const std::exception& e) {
    error = e.what();
  }
  print_stderr_line("could not write the version.lib for " + std::to_string(prod_num) + ": " + error);
}

Result<void> store_update_record(db::Connection& db, std::int64_t prod_num, const std::string& name,
                                 const UpdateRecord& record) {
  // Written outside the transaction, and a failure is only printed, so it cannot keep the database
  // from recording the update.
  write_installed_version(prod_num, name, record.location, record.version, record.display_version);
  // One transaction, so that the files' unpacked status and the library's installed version are
  // stored together.
  return db::with_write_transaction(db, [&]() -> Result<void> {
    for (const auto& id : record.ids)
      if (auto written = db::set_file_status(db, id, file_status::kUnpacked); !written) return written;
    return db::mark_library_installed(db, prod_num, record.location, record.version, record.display_version);
  });
}

std::optional<fs::path> library_staging_root(const db::LibraryRow& library) {
  auto target = update_target_folder(library.install_location, library.prod_num);
  if (!target) return std::nullopt;
  return staging_root(*target, library.prod_num);
}

Result<std::optional<UpdateRecord>> settle_left_update(db::Connection& db, const db::LibraryRow& library) {
  auto root = library_staging_root(library);
  if (!root) return std::optional<UpdateRecord>();
  auto left = StagingFolder::recover(*root);
  if (!left) return std::move(left).take_error();
  // No record is returned unless the move had ended; nullopt tells the caller that nothing was
  // stored here.
  if (left->kind != LeftMove::Kind::Moved) return std::optional<UpdateRecord>();
  auto record = parse_record(left->record);
  if (!record) return fail(ErrorCode::Disk, "the journal in " + path_text(*root) + " holds no record of its update");
  if (auto stored = store_update_record(db, library.prod_num, library.prod_name.value_or(""), *record); !stored)
    return std::move(stored).take_error();
  // Discarded last: after a failed store the journal is still there, and a later call can try
  // again from it.
  StagingFolder::discard(*root);
  return std::optional<UpdateRecord>(std::move(*record));
}

namespace {

Result<std::vector<std::int64_t>> located_libraries(db::Connection& db) {
  auto stmt = db.kept_statement(
      "SELECT prod_num FROM libraries WHERE install_location IS NOT NULL AND TRIM(install_location) != '' "
      "ORDER BY prod_num");
  if (!stmt) return std::move(stmt).take_error();
  // The numbers are collected first, so the caller's writes on this connection do not run in the
  // middle of the query.
  std::vector<std::int64_t> out;
  for (;;) {
    const int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(db::db_error(db.get()));
    auto prod = db::column_i64(stmt->get(), 0);
    if (!prod) return std::move(prod).take_error();
    out.push_back(*prod);
  }
  return out;
}

}  // namespace

void settle_updates_at_start(db::Connection& db) {
  auto products = located_libraries(db);
  if (!products) {
    print_stderr_line("cannot look for interrupted updates: " + products.error());
    return;
  }
  for (std::int64_t prod : *products) {
    auto library = db::load_library_row(db, prod);
    if (!library || !*library) continue;
    // A failure is printed and the loop goes on, so one library cannot hold up the others.
    if (auto settled = settle_left_update(db, **library); !settled)
      print_stderr_line("cannot settle the interrupted update of " + std::to_string(prod) + ": " + settled.error());
    const std::string location(trim_whitespace((*library)->install_location.value_or("")));
    (void)extract::remove_version_file_temporaries(version_file_folder(location));
  }
}

}  // namespace vkcm
