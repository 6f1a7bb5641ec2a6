#include "orchestrate/file_refresh.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "db/database.hpp"
#include "db/db_state.hpp"
#include "db/queued_list.hpp"
#include "db/statements.hpp"
#include "download/digests.hpp"
#include "download/download_file.hpp"
#include "lib/host_text.hpp"
#include "orchestrate/download_queue.hpp"
#include "orchestrate/library_paths.hpp"
#include "orchestrate/library_status.hpp"
#include "preferences/preferences.hpp"

namespace vkcm {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> owned(const std::optional<std::string_view>& text) {
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

// A listed file as the worker would read its row.
db::FileRow row_of(const db::FileInput& r) {
  db::FileRow row;
  row.file_id = std::string(r.file_id);
  row.file_title = owned(r.file_title);
  row.file_size = r.filesize;
  row.download_url = owned(r.download_url);
  row.md5_checksum = owned(r.md5_checksum);
  row.sha256_checksum = owned(r.sha256_checksum);
  row.first_file = r.first_file;
  row.type = owned(r.type);
  return row;
}

// A digest as compared: trimmed, lower case; none and blank alike.
std::string digest_key(const std::optional<std::string>& digest) {
  if (!digest) return {};
  std::string text(trim_whitespace(*digest));
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

// The same file as before: the same local name, size and digests. Its
// link may differ (the store renews links with every list).
bool same_file(std::string_view library_name, const db::FileRow& stored, const db::FileRow& listed) {
  return file_name_for(library_name, stored) == file_name_for(library_name, listed) &&
         stored.file_size == listed.file_size && digest_key(stored.sha256_checksum) == digest_key(listed.sha256_checksum) &&
         digest_key(stored.md5_checksum) == digest_key(listed.md5_checksum);
}

// The file is in the folder at its recorded size (any size when none is
// recorded).
bool on_disk(const fs::path& folder, std::string_view library_name, const db::FileRow& row) {
  auto path = file_destination_path(folder, library_name, row);
  if (!path) return false;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return !row.file_size || *row.file_size < 0 || st.st_size == *row.file_size;
}

bool has_status(const db::FileRow& row, std::string_view status) { return row.status && *row.status == status; }

bool has_digest(const db::FileRow& row) {
  return (row.sha256_checksum && !trim_whitespace(*row.sha256_checksum).empty()) ||
         (row.md5_checksum && !trim_whitespace(*row.md5_checksum).empty());
}

// The file on disk holds the bytes the store's digest names (the SHA-256
// when given, else the MD5).
bool digest_matches(const fs::path& folder, std::string_view library_name, const db::FileRow& row) {
  const bool sha = row.sha256_checksum && !trim_whitespace(*row.sha256_checksum).empty();
  const bool md5 = row.md5_checksum && !trim_whitespace(*row.md5_checksum).empty();
  if (!sha && !md5) return false;
  auto path = file_destination_path(folder, library_name, row);
  if (!path) return false;
  auto digests = rehash_partial_file(*path, sha ? DigestChoice{false, true} : DigestChoice{true, false});
  if (!digests) return false;
  return sha ? compare_checksum(row.sha256_checksum, digests->sha256) == 0
             : compare_checksum(row.md5_checksum, digests->md5) == 0;
}

// The status a stored file keeps, or none when it is to be fetched. An
// unpacked archive of an install that did not end stays unpacked; one of
// an installed library (added again) or of an update is unpacked again. A downloaded file whose digest
// was checked (or that the store gives none for) stays when it is still
// there; one whose unpacking failed is unpacked again from it. A volume
// marked damaged after its set would not unpack is kept when its bytes
// still match the store's unchanged digest: fetching it would bring the
// same bytes. Other files (failed, not yet fetched) are fetched.
std::optional<std::string> kept_status(const db::FileRow& stored, bool update, bool installed, const fs::path& folder,
                                       std::string_view library_name, const std::set<std::string>& vouched) {
  if (has_status(stored, file_status::kUnpacked)) {
    if (!update && !installed) return *stored.status;
    // Installed already, or an update: unpacked again, from the archive
    // when it is still there.
    if (on_disk(folder, library_name, stored))
      return std::string(has_digest(stored) ? file_status::kVerified : file_status::kUnverified);
    return std::nullopt;
  }
  const bool downloaded = has_status(stored, file_status::kVerified) || has_status(stored, file_status::kUnverified) ||
                          has_status(stored, file_status::kUnpackingFailed);
  if (downloaded && on_disk(folder, library_name, stored)) return *stored.status;
  if (has_status(stored, file_status::kDamaged) && vouched.count(stored.file_id) > 0)
    return std::string(file_status::kVerified);
  return std::nullopt;
}

// The folder the library's worker downloads into for these rows.
std::optional<fs::path> download_folder(db::Connection& db, const db::LibraryRow& library, bool update) {
  if (!update) return download_location(db);
  auto folder = update_target_folder(library.install_location, library.prod_num);
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

// The library's damaged files whose bytes on disk match their digest,
// found before the rows are written: reading gigabytes must not hold the
// database's write lock.
std::set<std::string> damaged_files_vouched_for(db::Connection& db, std::int64_t prod_num,
                                                const std::vector<db::FileRow>& listed, std::string_view status_word) {
  std::set<std::string> vouched;
  auto library = db::load_library_row(db, prod_num);
  auto rows = db::load_file_rows(db, prod_num);
  if (!library || !*library || !rows) return vouched;
  const bool update = status_word == file_status::kUpdating || is_update_install(**library, listed);
  const auto folder = download_folder(db, **library, update);
  if (!folder) return vouched;
  const std::string name = (*library)->prod_name.value_or("");
  for (const auto& row : *rows)
    if (has_status(row, file_status::kDamaged) && on_disk(*folder, name, row) && digest_matches(*folder, name, row))
      vouched.insert(row.file_id);
  return vouched;
}

void remove_partial_files(const std::vector<fs::path>& paths) {
  for (const auto& path : paths)
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      print_stderr_line("could not delete the partial file " + path_text(path) + ": " + os_error_text(errno));
}

}  // namespace

Result<FileRefresh> refresh_library_files(db::Connection& db, DownloadQueueState& queue, std::int64_t account,
                                          std::int64_t prod_num, const std::vector<db::FileInput>& records,
                                          std::string_view status_word, bool complete) {
  if (status_word != file_status::kDownloading && status_word != file_status::kUpdating)
    return fail(ErrorCode::BadInput, "the status word must be DOWNLOADING or UPDATING");
  if (records.empty()) return fail(ErrorCode::BadInput, "the store lists no files for prod_num " + std::to_string(prod_num));
  for (const auto& r : records)
    if (r.product_id != prod_num)
      return fail(ErrorCode::BadInput, "file " + std::string(r.file_id) + " belongs to prod_num " +
                                           std::to_string(r.product_id) + ", not " + std::to_string(prod_num));
  if (is_run_going_on(queue, prod_num))
    return fail(ErrorCode::Refused, "prod_num " + std::to_string(prod_num) + " is being downloaded");

  std::vector<db::FileRow> listed;
  for (const auto& r : records) listed.push_back(row_of(r));
  const std::set<std::string> vouched = damaged_files_vouched_for(db, prod_num, listed, status_word);

  FileRefresh refresh;
  std::vector<fs::path> partials;  // removed once the rows are stored
  auto stored = db::with_write_transaction(db, [&]() -> Result<void> {
    auto library = db::load_library_row(db, prod_num);
    if (!library) return std::move(library).take_error();
    if (!*library) return fail(ErrorCode::NotFound, "unknown prod_num: " + std::to_string(prod_num));
    const std::string name = (*library)->prod_name.value_or("");
    auto rows = db::load_file_rows(db, prod_num);
    if (!rows) return std::move(rows).take_error();

    const bool update = status_word == file_status::kUpdating || is_update_install(**library, listed);
    const bool installed = (*library)->download_state == library_state_text(LibraryState::Installed);
    const std::optional<fs::path> folder = download_folder(db, **library, update);

    std::map<std::string, const db::FileRow*, std::less<>> by_id;
    for (const auto& row : *rows) by_id.emplace(row.file_id, &row);
    std::vector<std::string> statuses;
    for (const auto& now : listed) {
      auto it = by_id.find(now.file_id);
      const db::FileRow* before = it == by_id.end() ? nullptr : it->second;
      std::optional<std::string> keep;
      if (before && folder && same_file(name, *before, now)) keep = kept_status(*before, update, installed, *folder, name, vouched);
      if (before && folder && !same_file(name, *before, now))
        if (auto path = file_destination_path(*folder, name, *before))
          partials.push_back(path->string() + std::string(kPartialSuffix));
      (keep ? refresh.kept : refresh.fetch).push_back(now.file_id);
      statuses.push_back(keep ? *keep : std::string(status_word));
    }
    if (auto written = db::store_files_each_with_status(db, account, records, statuses); !written) return written;

    if (complete) {
      for (const auto& row : *rows) {
        const bool still_listed = std::any_of(listed.begin(), listed.end(),
                                              [&](const db::FileRow& now) { return now.file_id == row.file_id; });
        // An unpacked archive is part of what is installed: its row stays.
        if (still_listed || has_status(row, file_status::kUnpacked)) continue;
        if (auto gone = db::execute(db, "DELETE FROM files WHERE file_id = ?", {std::string_view(row.file_id)}); !gone)
          return gone;
        refresh.dropped.push_back(row.file_id);
        if (folder)
          if (auto path = file_destination_path(*folder, name, row))
            partials.push_back(path->string() + std::string(kPartialSuffix));
      }
    }
    // The run that installs these files records their version, whatever
    // the store offers by then.
    if (auto queued = db::record_queued_lists(db, records); !queued) return queued;
    return db::store_download_state(db, prod_num, status_word);
  });
  if (!stored) return std::move(stored).take_error();
  remove_partial_files(partials);
  return refresh;
}

void register_refresh_commands(CommandTable& table) {
  table.add({"refresh_library_files", CommandMode::Task, [](CommandCall& call) -> CommandResult {
               auto state = call.state<DbState>("state");
               auto queue = call.state<DownloadQueueState>("queue");
               const std::int64_t user_id = call.i64("userId");
               const std::int64_t prod_num = call.i64("prodNum");
               auto files = db::read_file_inputs(call.record("files"));
               if (!files) call.arg_fail("files", files.error());
               const std::string status = call.text("libStatus");
               const bool complete = call.opt_flag("complete").value_or(true);
               auto conn = db::open_database(state->path);
               if (!conn) return std::move(conn).take_error();
               auto refresh = refresh_library_files(*conn, *queue, user_id, prod_num, *files, status, complete);
               if (!refresh) return std::move(refresh).take_error();
               return Payload(json{{"fetch", refresh->fetch}, {"kept", refresh->kept}, {"dropped", refresh->dropped}});
             }});
}

}  // namespace vkcm
