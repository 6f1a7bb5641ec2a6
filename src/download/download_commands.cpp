/*
 * Connects the download of one file to the command table, the `files` table and the progress
 * events. The start command reads the row's known size and digests, marks the row as downloading,
 * registers a cancel flag under the file id and leaves transfer and retries to download_file. The
 * cancel command reaches a running download only through the registry both share. Once the
 * transfer ends, the flag is unregistered and the outcome decides which status the row gets.
 */
#include "download/download_commands.hpp"

#include "db/database.hpp"
#include "db/statements.hpp"
#include "download/download_registry.hpp"
#include "lib/host_text.hpp"

namespace vkcm {

namespace {

constexpr const char* kProgressEvent = "download://progress";

struct FileChecks {
  std::optional<std::int64_t> size;
  std::optional<std::string> md5, sha256;
};

// A NULL column comes back as an empty optional, which leaves that check out later. A missing row
// is an error instead, so start_download ends before it changes a status or contacts the server.
Result<FileChecks> read_file_checks(db::Connection& conn, const std::string& file_id) {
  auto stmt = db::prepare(conn.get(), "SELECT file_size, md5_checksum, sha256_checksum FROM files WHERE file_id = ?");
  if (!stmt) return std::move(stmt).take_error();
  if (auto r = db::bind_params(stmt->get(), {std::string_view(file_id)}); !r) return std::move(r).take_error();
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_DONE) return fail("unknown file_id: " + file_id);
  if (rc != SQLITE_ROW) return fail(db::db_error(conn.get()));
  FileChecks out;
  auto size = db::column_opt_i64(stmt->get(), 0);
  if (!size) return std::move(size).take_error();
  auto md5 = db::column_opt_text(stmt->get(), 1);
  if (!md5) return std::move(md5).take_error();
  auto sha = db::column_opt_text(stmt->get(), 2);
  if (!sha) return std::move(sha).take_error();
  out.size = *size;
  out.md5 = std::move(*md5);
  out.sha256 = std::move(*sha);
  return out;
}

// An unknown total becomes JSON null, so the "total" key is present either way.
nlohmann::ordered_json total_json(std::optional<std::uint64_t> total) {
  return total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void emit_download_progress(Shell& shell, const std::string& file_id, std::uint64_t downloaded,
                            std::optional<std::uint64_t> total) {
  try {
    nlohmann::ordered_json p;
    p["fileId"] = file_id;
    p["downloaded"] = downloaded;
    p["total"] = total_json(total);
    // By default dump throws on text that is not valid UTF-8; the replace handler substitutes such
    // bytes, so the event still goes out.
    shell.emit(kProgressEvent, raw_json_answer(p.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  } catch (...) {
    // A lost progress event does not stop the download.
  }
}

std::string file_download_result_json(const std::string& file_id, const DownloadedFile& file) {
  nlohmann::ordered_json r;
  r["fileId"] = file_id;
  r["fileName"] = file.file_name;
  r["path"] = path_text(file.path);
  r["downloaded"] = file.downloaded;
  r["total"] = total_json(file.total);
  r["md5"] = file.md5;
  r["sha256"] = file.sha256;
  r["status"] = file.status;
  r["verified"] = file.verified();
  return r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<DownloadedFile> start_download(Shell& shell, const DbState& db, DownloadState& downloads,
                                      const std::string& file_id, const std::string& url,
                                      const std::string& dest_dir, const RetryPolicy& policy) {
  // One connection for the command: the file's checks and its statuses.
  auto conn = db::open_database(db.path);
  if (!conn) return std::move(conn).take_error();
  auto checks = read_file_checks(*conn, file_id);
  if (!checks) return std::move(checks).take_error();

  FileDownloadRequest request;
  // A negative stored size counts as unknown. Cast to unsigned, -1 would become
  // 18446744073709551615 and be taken for the file's length.
  if (checks->size && *checks->size >= 0) request.expected_size = static_cast<std::uint64_t>(*checks->size);
  request.file_id = file_id;
  request.url = url;
  request.dest_dir = dest_dir;
  request.expected_md5 = checks->md5;
  request.expected_sha256 = checks->sha256;
  request.both_digests = true;  // the answer shows both

  // This comes before the flag is registered, so a failed write can return without anything to
  // unregister.
  if (auto r = db::set_file_status(*conn, file_id, "DOWNLOADING"); !r) return std::move(r).take_error();

  SharedFlag flag = register_file_download(*downloads.registry, file_id);
  auto progress = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
    emit_download_progress(shell, file_id, done, total);
  };
  // The one flag serves twice: in the watched list it is tested before each attempt and during the
  // waits between retries, and as the chunk flag it stops a running transfer when the next chunk
  // is handed on.
  DownloadFileResult result = download_file(*downloads.client, request, {flag}, flag, progress, policy);
  unregister_file_download(*downloads.registry, file_id);

  if (result.ok()) {
    const DownloadedFile& file = result.file();
    if (auto r = db::set_file_status(*conn, file_id, file.status); !r) return std::move(r).take_error();
    return file;
  }
  // A cancelled download is not recorded as failed. The result of this write is dropped so that
  // the caller gets the download's own error.
  if (!flag->load()) (void)db::set_file_status(*conn, file_id, "DOWNLOAD-FAILED");
  return fail(result.error());
}

void register_download_commands(CommandTable& table) {
  table.add({"start_download", CommandMode::Task, [](CommandCall& call) -> CommandResult {
               auto downloads = call.state<DownloadState>("downloads");
               auto db = call.state<DbState>("db");
               const std::string file_id = call.text("fileId");
               // Surrounding whitespace would otherwise end up in the request and in the file name
               // derived from the URL. The file id is passed on as given, since it has to match
               // the row's key.
               const std::string url(trim_whitespace(call.text("url")));
               const std::string dest(trim_whitespace(call.text("destDir")));
               auto r = start_download(call.shell(), *db, *downloads, file_id, url, dest);
               if (!r) return std::move(r).take_error();
               return raw_json_answer(file_download_result_json(file_id, *r));
             }});
  table.add({"cancel_download", CommandMode::Sync, [](CommandCall& call) -> CommandResult {
               auto downloads = call.state<DownloadState>("downloads");
               const std::string file_id = call.text("fileId");
               return json(cancel_file_download(*downloads->registry, file_id));
             }});
}

}  // namespace vkcm
