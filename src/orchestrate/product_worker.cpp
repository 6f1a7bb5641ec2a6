// The product worker: one queued library from its database rows through
// set-up, the download pass and the verification pass; the extraction pass
// and completion follow in library_extraction.cpp.
#include "orchestrate/product_worker.hpp"

#include <glib.h>
#include <unistd.h>

#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "db/database.hpp"
#include "db/db_state.hpp"
#include "download/download_registry.hpp"
#include "extract/archive_listing.hpp"
#include "lib/glib_handles.hpp"
#include "lib/host_text.hpp"
#include "orchestrate/download_queue.hpp"
#include "orchestrate/library_worker.hpp"
#include "preferences/preferences.hpp"

namespace vkcm {

namespace {

namespace fs = std::filesystem;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool has_status(const db::FileRow& row, std::string_view status) { return row.status && *row.status == status; }

// An archive whose unpacking failed is on disk as it was downloaded: the
// volumes of its set that could not be vouched for were marked to be
// fetched again when it failed.
bool counts_as_downloaded(const db::FileRow& row) {
  return has_status(row, file_status::kUnpacked) || has_status(row, file_status::kVerified) ||
         has_status(row, file_status::kUnverified) || has_status(row, file_status::kUnpackingFailed);
}

// The start of the UTF-8 character that holds byte `at` (at most `at`).
std::size_t character_start(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// Unicode lower case of UTF-8 text (the database hands out valid UTF-8).
std::string unicode_lower(const std::string& text) {
  if (text.find('\0') != std::string::npos) return text;  // refused later as it is
  GText lowered(g_utf8_strdown(text.c_str(), static_cast<gssize>(text.size())));
  return lowered ? std::string(lowered.get()) : text;
}

// A name as an error text shows it: quoted, with control bytes escaped.
std::string quoted_name(const std::string& name) {
  return nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The file's download, as the worker runs it: done, stopped, or failed.
Result<void> download_one(WorkerRun& run, const db::FileRow& row) {
  if (!row.download_url) return fail("file " + row.file_id + " has no download_url");

  FileDownloadRequest request;
  if (row.file_size && *row.file_size >= 0) request.expected_size = static_cast<std::uint64_t>(*row.file_size);
  request.file_id = row.file_id;
  request.url = *row.download_url;
  request.dest_dir = run.target;
  request.file_name = file_name_for(run.library_name, row);
  if (request.file_name) {
    if (auto checked = check_file_name(*request.file_name, row.file_id); !checked) {
      run.note_file_status(row.file_id, file_status::kFailed);
      return checked;
    }
  }
  if (!is_pdf_file(row)) {
    request.expected_md5 = row.md5_checksum;
    request.expected_sha256 = row.sha256_checksum;
  }

  SharedFlag file_flag = register_file_download(*run.downloads->registry, row.file_id);
  // A file's bytes count up to its size in the store, when it has one, so
  // that the library's downloaded bytes never pass its size.
  const bool sized = row.file_size && *row.file_size >= 0;
  const std::uint64_t file_size = counted_size(row);
  const ProgressReporter progress = [&run, sized, file_size](std::uint64_t bytes, std::optional<std::uint64_t>) {
    if (sized && bytes > file_size) bytes = file_size;
    run.tracker.counters.downloaded = saturating_add(run.downloaded_total, bytes);
    publish_library_status(run.tracker);
  };
  DownloadFileResult result;
  if (run.downloads->client) {
    result = download_file(*run.downloads->client, request, {run.queue->paused, run.cancel}, file_flag, progress,
                           run.retry);
  } else {
    result.outcome = fail(ErrorCode::Disk, "download error: no HTTP client");
    result.attempts = 1;
  }
  unregister_file_download(*run.downloads->registry, row.file_id);

  if (result.ok()) {
    // A file that is complete is recorded even when a pause arrived
    // meanwhile; after a removal nothing records it, so it goes.
    auto written = run.write([&] { return db::set_file_status(run.db, row.file_id, result.file().status); });
    if (!written) {
      if (written.code() == ErrorCode::Stopped) (void)::unlink(result.file().path.c_str());
      return written;
    }
    run.downloaded_total = saturating_add(run.downloaded_total, counted_size(row));
    run.tracker.counters.downloaded = run.downloaded_total;
    publish_library_status(run.tracker);
    if (run.stop_requested()) return run_stopped();
    return ok();
  }
  if (run.stop_requested()) return run_stopped();
  run.note_file_status(row.file_id, file_status::kFailed);
  if (result.attempts > 1) run.tracker.error_text = "gave up after " + std::to_string(result.attempts - 1) + " retries";
  return fail(result.code(), result.error());
}

Result<void> download_pass(WorkerRun& run) {
  for (const auto& row : run.files) {
    if (run.stop_requested()) return run_stopped();
    if (counts_as_downloaded(row)) {
      run.downloaded_total = saturating_add(run.downloaded_total, counted_size(row));
      run.tracker.counters.downloaded = run.downloaded_total;
      publish_library_status(run.tracker);
      continue;
    }
    if (auto done = download_one(run, row); !done) return done;
  }
  return run.transition(LibraryState::Verifying);
}

// Lists every first volume: the library's uncompressed size, and which
// first volumes are no RAR archives at all. Files that are placed as they
// are (PDFs, first volumes that are no RAR archives) count with their own
// size, once.
Result<void> verification_pass(WorkerRun& run) {
  std::uint64_t total = 0;
  for (const auto& row : run.files) {
    if (is_pdf_file(row)) {
      total = saturating_add(total, counted_size(row));
      continue;
    }
    if (!is_first_volume(row)) continue;
    auto path = file_destination_path(run.target, run.library_name, row);
    if (!path) return std::move(path).take_error();
    auto listing = extract::run_archive_listing(*path);
    if (listing) {
      run.listings.push_back({row.file_id, false, listing->uncompressed_size});
      total = saturating_add(total, listing->uncompressed_size);
    } else if (listing.code() == ErrorCode::NotArchive) {
      run.listings.push_back({row.file_id, true, counted_size(row)});
      total = saturating_add(total, counted_size(row));
    } else {
      // Extraction still tries it; its failure is reported there.
      run.listings.push_back({row.file_id, false, 0});
    }
  }
  run.tracker.counters.uncompressed_size = total;
  publish_library_status(run.tracker);
  if (run.stop_requested()) return run_stopped();
  return ok();
}

// Ends a run that was registered as active, by the code of what ended it:
// Stopped gives the paused outcome; any other error stores FAILED first,
// unless moving the state is what failed (StateTransition). The library
// leaves `active` in every case.
Result<LibraryOutcome> end_run(WorkerRun& run, Error stop) {
  // A removed library's run ends as stopped, whatever ended it: it writes
  // and shows nothing more.
  if (stop.code == ErrorCode::Stopped || run.removed()) {
    unregister_active_product(*run.queue, run.prod_num);
    return paused_outcome(run.tracker);
  }
  if (stop.code != ErrorCode::StateTransition) {
    auto moved = run.transition(LibraryState::Failed);
    if (moved) {
      unregister_active_product(*run.queue, run.prod_num);
      return stop;
    }
    stop = std::move(moved).take_error();
  }
  // A run that cannot store FAILED still leaves the page a final status, so
  // that its downloads row does not go on showing a running state.
  run.tracker.state = LibraryState::Failed;
  publish_library_status(run.tracker);
  unregister_active_product(*run.queue, run.prod_num);
  return stop;
}

// The run's passes in order, from the first state on; the first error ends
// them.
Result<LibraryOutcome> run_passes(WorkerRun& run) {
  if (auto moved = run.transition(LibraryState::Downloading); !moved) return std::move(moved).take_error();
  if (auto done = download_pass(run); !done) return std::move(done).take_error();
  if (auto done = verification_pass(run); !done) return std::move(done).take_error();
  return extract_and_complete(run);
}

}  // namespace

bool is_update_install(const db::LibraryRow& row, const std::vector<db::FileRow>& files) {
  if (row.is_update && *row.is_update == 1) return true;
  for (const auto& f : files)
    if (f.type && *f.type == "update") return true;
  return false;
}

fs::path extraction_destination(const fs::path& target, bool update) {
  if (!update) return target;
  fs::path parent = target.parent_path();
  return parent.empty() || parent == target ? target : parent;
}

std::optional<std::string> cannot_create_error(const std::error_code& ec, const fs::path& folder) {
  if (!ec) return std::nullopt;
  return "cannot create " + path_text(folder) + ": " + os_error_text(ec.value());
}

bool is_pdf_file(const db::FileRow& row) {
  if (row.type && row.type->size() == 3) {
    const std::string& t = *row.type;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(t[0]) == 'p' && lower(t[1]) == 'd' && lower(t[2]) == 'f') return true;
  }
  return row.download_url && row.download_url->find("downloadpdf.php") != std::string::npos;
}

std::string library_file_name(std::string_view library_name, std::string_view extension) {
  std::string base(library_name);
  std::string ext = "." + std::string(extension);
  for (std::string* part : {&base, &ext})
    for (char& c : *part)
      if (c == '/' || c == '\0') c = '-';
  if (base.size() + ext.size() <= kMadeNameMax) return base + ext;
  if (ext.size() >= kMadeNameMax) {
    // An extension that fills the name on its own is cut instead.
    std::string whole = base + ext;
    return whole.substr(0, character_start(whole, kMadeNameMax));
  }
  return base.substr(0, character_start(base, kMadeNameMax - ext.size())) + ext;
}

std::optional<std::string> file_name_for(std::string_view library_name, const db::FileRow& row) {
  if (is_pdf_file(row)) {
    std::string_view name = trim_whitespace(library_name);
    if (!name.empty()) return library_file_name(name, row.type ? unicode_lower(*row.type) : std::string("pdf"));
  }
  if (!row.download_url) return std::nullopt;
  return file_name_from_url(*row.download_url);
}

Result<void> check_file_name(const std::string& name, const std::string& file_id) {
  const bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
                     name.find('\0') == std::string::npos;
  if (plain) return ok();
  return fail("refusing the file name " + quoted_name(name) + " of file " + file_id +
              ": it must be a plain name inside the download folder");
}

Result<fs::path> file_destination_path(const fs::path& target, std::string_view library_name, const db::FileRow& row) {
  if (!row.download_url) return fail("file " + row.file_id + " has no download_url");
  auto name = file_name_for(library_name, row);
  if (!name) return fail("cannot derive a file name from " + url_for_text(*row.download_url));
  if (auto checked = check_file_name(*name, row.file_id); !checked) return std::move(checked).take_error();
  return target / *name;
}

std::vector<fs::path> partial_file_paths(const fs::path& target, std::string_view library_name,
                                        const std::vector<db::FileRow>& files) {
  std::vector<fs::path> paths;
  for (const auto& file : files)
    if (auto path = file_destination_path(target, library_name, file))
      paths.push_back(path->string() + std::string(kPartialSuffix));
  return paths;
}

Result<fs::path> update_target_folder(const std::optional<std::string>& install_location, std::int64_t prod_num) {
  const std::string location = install_location ? std::string(trim_whitespace(*install_location)) : std::string();
  if (location.empty()) return fail("update for prod_num " + std::to_string(prod_num) + " has no install_location");
  // A relative location would put the update beside whatever folder the
  // process happens to run in.
  if (location.front() != '/')
    return fail("install_location " + location + " is not an absolute path");
  std::string library = location;
  while (library.size() > 1 && library.back() == '/') library.pop_back();
  if (library == "/") return fail("install_location " + location + " has no parent directory");
  fs::path parent = fs::path(library).parent_path();
  return parent / "updates";
}

Result<LibraryOutcome> install_library(AppContext& app, const std::shared_ptr<DownloadState>& downloads,
                                       const std::shared_ptr<DownloadQueueState>& queue,
                                       const std::shared_ptr<DbState>& db, std::int64_t prod_num,
                                       ResumeKind resume_kind) {
  if (!downloads || !queue || !db) return fail("the download states are not set up");

  // The run's one connection: every read and write of the run goes through it.
  auto conn = db::open_database(db->path);
  if (!conn) return std::move(conn).take_error();
  auto library = db::load_library_row(*conn, prod_num);
  if (!library) return std::move(library).take_error();
  if (!*library) return fail("unknown prod_num: " + std::to_string(prod_num));
  auto files = db::load_file_rows(*conn, prod_num);
  if (!files) return std::move(files).take_error();
  if (files->empty()) return fail("no files are queued for prod_num " + std::to_string(prod_num));

  WorkerRun run(app, downloads, queue, std::move(*conn), prod_num);
  run.library = std::move(**library);
  run.library_name = run.library.prod_name.value_or("");
  run.files = std::move(*files);
  const bool is_update = is_update_install(run.library, run.files);
  run.is_update = is_update;
  if (is_update) {
    auto target = update_target_folder(run.library.install_location, prod_num);
    if (!target) return std::move(target).take_error();
    run.target = std::move(*target);
  } else {
    run.target = download_location(run.db);
  }
  run.extract_dest = extraction_destination(run.target, is_update);
  std::error_code ec;
  fs::create_directories(run.target, ec);
  if (auto error = cannot_create_error(ec, run.target)) return fail(*error);

  run.tracker.shell = &app.shell;
  run.tracker.prod_num = prod_num;
  run.tracker.resume_kind = resume_kind;
  for (const auto& row : run.files)
    run.tracker.counters.size = saturating_add(run.tracker.counters.size, counted_size(row));

  run.cancel = register_active_product(*queue, prod_num);
  run.gate = active_run_gate(*queue, prod_num);
  auto finished = run_passes(run);
  if (!finished) return end_run(run, std::move(finished).take_error());
  return finished;
}

}  // namespace vkcm
