// The product worker: one queued library from its database rows through
// set-up, the download pass and the verification pass; the extraction pass
// and completion follow in library_extraction.cpp.
#include "orchestrate/product_worker.hpp"

#include <unistd.h>

#include <memory>

#include "db/database.hpp"
#include "db/db_state.hpp"
#include "db/queued_list.hpp"
#include "download/download_registry.hpp"
#include "extract/archive_listing.hpp"
#include "lib/host_text.hpp"
#include "lib/saturating.hpp"
#include "orchestrate/download_queue.hpp"
#include "orchestrate/library_folder.hpp"
#include "orchestrate/library_worker.hpp"
#include "preferences/preferences.hpp"

namespace vkcm {

namespace {

namespace fs = std::filesystem;

// A file whose download failed for a cause on the store (its bytes fail
// their digest after every attempt, or the store refuses the link) waits
// for the user's next try, which asks the store for its list again first:
// fetching it at every start would bring the same answer. A transfer that
// broke off is fetched again by the next run.
std::string_view failed_download_status(ErrorCode cause) {
  return cause == ErrorCode::Checksum || cause == ErrorCode::Refused ? file_status::kDamaged : file_status::kFailed;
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
  const std::size_t place = static_cast<std::size_t>(&row - run.files.data()) + 1;
  bool begun = false;
  const ProgressReporter progress = [&run, sized, file_size, place, &begun](std::uint64_t bytes,
                                                                            std::optional<std::uint64_t>) {
    if (bytes > 0 && !begun) {
      begun = true;
      run.point("download", place);
    }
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
  run.note_file_status(row.file_id, failed_download_status(result.code()));
  if (result.attempts > 1) run.tracker.error_text = "gave up after " + std::to_string(result.attempts - 1) + " retries";
  return fail(result.code(), result.error());
}

Result<void> download_pass(WorkerRun& run) {
  for (const auto& row : run.files) {
    if (run.stop_requested()) return run_stopped();
    if (counts_as_downloaded(row)) {
      if (!counts_in_run(run, row)) continue;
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
    if (!counts_in_run(run, row)) continue;
    if (is_pdf_file(row)) {
      total = saturating_add(total, counted_size(row));
      continue;
    }
    if (!is_first_volume(row)) continue;
    auto path = file_destination_path(run.target, run.library_name, row);
    if (!path) return std::move(path).take_error();
    auto listing = extract::run_archive_listing(*path);
    if (listing) {
      std::vector<std::string> members;
      std::vector<MemberVolumes> spans;
      for (auto& entry : listing->entries) {
        if (entry.is_service) continue;
        spans.push_back({entry.name, entry.volumes});
        if (!run.is_update) members.push_back(std::move(entry.name));
      }
      run.listings.push_back({row.file_id, false, listing->uncompressed_size, std::move(members), std::move(spans)});
      total = saturating_add(total, listing->uncompressed_size);
    } else if (listing.code() == ErrorCode::NotArchive) {
      run.listings.push_back({row.file_id, true, counted_size(row), {}, {}});
      total = saturating_add(total, counted_size(row));
    } else {
      // Extraction still tries it; its failure is reported there.
      run.listings.push_back({row.file_id, false, 0, {}, {}});
    }
  }
  run.tracker.counters.uncompressed_size = total;
  publish_library_status(run.tracker);
  if (run.stop_requested()) return run_stopped();
  return ok();
}

// The version the run's files were queued as and, for an update, its own
// files.
Result<void> take_queued_list(WorkerRun& run) {
  auto queued = db::load_queued_list(run.db, run.prod_num);
  if (!queued) return std::move(queued).take_error();
  run.version = queued->version ? *queued->version : run.library.version_latest.value_or("");
  run.display_version =
      queued->display_version ? *queued->display_version : run.library.display_version_latest.value_or("");
  if (run.is_update && queued->file_ids)
    run.update_ids.emplace(queued->file_ids->begin(), queued->file_ids->end());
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

// A run that cannot start although its library and files are there (no
// folder for its files) shows the library as failed, so that nothing
// looks busy with nothing running; it was never registered.
Result<LibraryOutcome> set_up_failed(WorkerRun& run, Error error, bool shown = false) {
  if (shown) run.tracker.error_text = error.text;
  if (!run.transition(LibraryState::Failed)) {
    run.tracker.state = LibraryState::Failed;
    publish_library_status(run.tracker);
  }
  return error;
}

// The run's passes in order, from the first state on; the first error ends
// them.
Result<LibraryOutcome> run_passes(WorkerRun& run) {
  if (auto moved = run.transition(LibraryState::Downloading); !moved) return std::move(moved).take_error();
  if (auto recovered = recover_interrupted_update(run); !recovered) return std::move(recovered).take_error();
  if (auto done = download_pass(run); !done) return std::move(done).take_error();
  if (auto done = verification_pass(run); !done) return std::move(done).take_error();
  return extract_and_complete(run);
}

}  // namespace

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
  run.point_hook = app.states.find<WorkerPointHook>();
  run.tracker.shell = &app.shell;
  run.tracker.prod_num = prod_num;
  run.tracker.resume_kind = resume_kind;

  const bool is_update = is_update_install(run.library, run.files);
  run.is_update = is_update;
  if (auto queued = take_queued_list(run); !queued) return std::move(queued).take_error();
  for (const auto& row : run.files)
    if (counts_in_run(run, row))
      run.tracker.counters.size = saturating_add(run.tracker.counters.size, counted_size(row));

  if (is_update) {
    auto target = update_target_folder(run.library.install_location, prod_num);
    if (!target) return set_up_failed(run, std::move(target).take_error());
    // An update goes only into the folder that holds the library.
    if (auto held = check_library_folder(run.db, prod_num, *run.library.install_location); !held)
      return set_up_failed(run, std::move(held).take_error(), true);
    run.target = std::move(*target);
  } else {
    run.target = download_location(run.db);
  }
  run.extract_dest = extraction_destination(run.target, is_update);
  std::error_code ec;
  fs::create_directories(run.target, ec);
  if (auto error = cannot_create_error(ec, run.target)) return set_up_failed(run, fail(*error));

  run.cancel = register_active_product(*queue, prod_num);
  run.gate = active_run_gate(*queue, prod_num);
  auto finished = run_passes(run);
  if (!finished) return end_run(run, std::move(finished).take_error());
  return finished;
}

}  // namespace vkcm
