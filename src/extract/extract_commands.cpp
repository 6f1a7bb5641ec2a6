/*
 * Connects the archive and version file functions to the command table: each handler reads its
 * arguments from the call, runs the work and returns either an error or a JSON answer. The
 * handlers share no state of their own. Marking a product as installed is the one with several
 * steps: it takes names and versions from the library's database row, reconciles them with the
 * version file in the install folder, and then records the result in the database.
 */
#include "extract/extract_commands.hpp"

#include "db/database.hpp"
#include "db/db_state.hpp"
#include "db/statements.hpp"
#include "extract/archive_extraction.hpp"
#include "extract/archive_listing.hpp"
#include "extract/version_file.hpp"
#include "lib/host_text.hpp"

namespace vkcm {
namespace {

using namespace vkcm::extract;

// Answers keep their members in the documented order.
Payload answer(const nlohmann::ordered_json& value) {
  // With the replace handler, ill-formed UTF-8 in a string becomes U+FFFD; the default handler
  // would throw.
  return raw_json_answer(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Payload version_answer(const VersionFile& file) { return raw_json_answer(serialize_version_file(file)); }

CommandResult list_archive(CommandCall& call) {
  std::string path = call.text("path");
  auto listing = run_archive_listing(path);
  if (!listing.ok()) return std::move(listing).take_error();
  return answer(listing_json(*listing));
}

CommandResult extract_archive(CommandCall& call) {
  std::string path = call.text("path");
  std::string dest = call.text("destDir");
  auto outcome = extract_archive_task(path, dest);
  if (!outcome.ok()) return std::move(outcome).take_error();
  return answer(outcome_json(*outcome));
}

CommandResult read_version_file(CommandCall& call) {
  std::string location = call.text("location");
  auto file = load_version_file(location);
  if (!file.ok()) return fail(file.error());
  // A folder without a version file is not an error; the answer is null.
  if (!*file) return json(nullptr);
  return version_answer(**file);
}

CommandResult mark_installed(CommandCall& call) {
  auto db = call.state<DbState>("state");
  std::int64_t prod_num = call.i64("prodNum");
  std::string location = call.text("location");

  // The trimmed folder is used for the file and for the database, so both name the same place.
  std::string folder(trim_whitespace(location));
  if (folder.empty()) return fail("no install location was given");
  // One connection for the command: the library's row, then its install.
  auto conn = db::open_database(db->path);
  if (!conn.ok()) return fail(conn.error());
  auto row = db::load_library_row(*conn, prod_num);
  if (!row.ok()) return fail(row.error());
  if (!*row) return fail("unknown prod_num " + std::to_string(prod_num));
  // Null columns become empty strings, which the later steps treat as values not known.
  std::string name = (*row)->prod_name.value_or("");
  std::string version = (*row)->version_latest.value_or("");
  std::string display_version = (*row)->display_version_latest.value_or("");

  auto existing = load_version_file(folder);
  if (!existing.ok()) return fail(existing.error());
  VersionFile record;
  // With no version file yet, one is written from the library's row.
  if (!*existing) {
    record = VersionFile{prod_num, name, version, display_version};
    if (auto w = write_version_file(folder, record); !w.ok()) return fail(w.error());
  } else if (!(*existing)->version.empty() && !(*existing)->display_version.empty()) {
    // Both versions are present, so the file on disk stays untouched; an empty name is filled in
    // for the answer alone.
    record = fill_version_file_defaults(**existing, name, version, display_version);
  } else {
    // At least one version is empty, so the filled record is written back. A file with version
    // "1.0" and no display version keeps "1.0" and gains the row's display version.
    record = fill_version_file_defaults(**existing, name, version, display_version);
    if (auto w = write_version_file(folder, record); !w.ok()) return fail(w.error());
  }
  // The versions come from the record, so those already in the file win over the library's latest.
  // This step runs last, so a file that cannot be read or written leaves the row unmarked.
  if (auto r = db::mark_library_installed(*conn, prod_num, folder, record.version, record.display_version); !r.ok())
    return fail(r.error());
  return version_answer(record);
}

}  // namespace

void register_extract_commands(CommandTable& table) {
  // The archive commands block until the outside tool ends, which is why they are registered as
  // tasks.
  table.add({"list_archive", CommandMode::Task, list_archive});
  table.add({"extract_archive", CommandMode::Task, extract_archive});
  table.add({"read_version_file", CommandMode::Sync, read_version_file});
  table.add({"mark_installed", CommandMode::Sync, mark_installed});
}

}  // namespace vkcm
