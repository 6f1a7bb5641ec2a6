#pragma once
// The product worker's helpers and the values of one run, shared by its
// download and verification passes (product_worker.cpp) and its extraction
// pass and completion (library_extraction.cpp).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "db/statements.hpp"
#include "download/download_file.hpp"
#include "download/download_registry.hpp"
#include "lib/app_context.hpp"
#include "lib/result.hpp"
#include "lib/shared_flag.hpp"
#include "orchestrate/download_queue.hpp"
#include "orchestrate/download_queue_state.hpp"
#include "orchestrate/library_paths.hpp"
#include "orchestrate/library_status.hpp"
#include "orchestrate/library_worker.hpp"

namespace vkcm {

// A file the download pass takes as on disk already: unpacked, downloaded
// (verified or not), or an archive whose unpacking failed (the volumes of
// its set that could not be vouched for were marked to be fetched again
// when it failed).
inline bool counts_as_downloaded(const db::FileRow& row) {
  if (!row.status) return false;
  const std::string_view status = *row.status;
  return status == file_status::kUnpacked || status == file_status::kVerified || status == file_status::kUnverified ||
         status == file_status::kUnpackingFailed;
}

// The volumes of a set (counted from 0) that hold one member's data.
struct MemberVolumes {
  std::string name;
  std::optional<std::pair<std::size_t, std::size_t>> volumes;
};

// What the verification pass found for one first volume.
struct ListingResult {
  std::string file_id;
  bool not_rar = false;
  std::uint64_t total = 0;  // uncompressed bytes; a NotRar file's own size
  std::vector<std::string> members;  // the names of its entries (not service entries)
  // Each entry's name with the volumes of its set that hold its data
  // (counted from 0), where the listing says so.
  std::vector<MemberVolumes> spans;
};

// The values of one run, owned by the run.
struct WorkerRun {
  WorkerRun(AppContext& app, std::shared_ptr<DownloadState> downloads, std::shared_ptr<DownloadQueueState> queue,
            db::Connection db, std::int64_t prod_num)
      : app(app), downloads(std::move(downloads)), queue(std::move(queue)), db(std::move(db)), prod_num(prod_num) {}

  AppContext& app;
  std::shared_ptr<DownloadState> downloads;
  std::shared_ptr<DownloadQueueState> queue;
  db::Connection db;  // the run's one connection, on the run's thread only
  std::int64_t prod_num = 0;
  RetryPolicy retry;  // 3 attempts, waits of 15 s and 60 s

  db::LibraryRow library;
  std::string library_name;
  std::vector<db::FileRow> files;
  std::filesystem::path target;
  std::filesystem::path extract_dest;
  bool is_update = false;
  // The version the run's files were queued as (the row's latest version
  // for a list queued before that was kept).
  std::string version;
  std::string display_version;
  // An update's own files (its queued list), when it was kept: only they
  // count in the run's sizes and progress.
  std::optional<std::set<std::string>> update_ids;

  LibraryStateTracker tracker;
  LibraryState check_state = LibraryState::None;
  SharedFlag cancel;
  std::shared_ptr<RunGate> gate;  // between the run's writes and a removal
  std::uint64_t downloaded_total = 0;
  std::vector<ListingResult> listings;
  std::shared_ptr<WorkerPointHook> point_hook;  // tests only

  // Passes a named point of the run to the test hook, when one is set.
  void point(std::string_view name, std::size_t number = 0) const {
    if (point_hook && point_hook->at) point_hook->at(prod_num, name, number);
  }

  // The queue's pause or this library's cancel flag is set.
  bool stop_requested() const { return queue->paused->load() || (cancel && cancel->load()); }
  // The library was removed while the run went on.
  bool removed() const { return run_was_removed(gate); }
  // Runs one database write of the run, unless the library was removed:
  // then nothing is written and the run stops (ErrorCode::Stopped).
  template <class Write>
  Result<void> write(Write&& statement) {
    if (!gate) return statement();
    std::lock_guard lock(gate->mutex);
    if (gate->removed) return fail(ErrorCode::Stopped, "the library was removed");
    return statement();
  }
  // Records a file's status where a failure of the write changes nothing.
  void note_file_status(const std::string& file_id, std::string_view status) {
    (void)write([&] { return db::set_file_status(db, file_id, status); });
  }
  // Moves the library's state on; a refused or unstored move fails with
  // ErrorCode::StateTransition and the transition's own text.
  Result<void> transition(LibraryState next) {
    auto moved = write([&] { return transition_library_state(check_state, tracker, db, prod_num, next); });
    if (!moved && moved.code() != ErrorCode::Stopped)
      return fail(ErrorCode::StateTransition, std::move(moved).take_error().text);
    return moved;
  }
};

// Whether a file counts in the run's sizes: every file of an install; of an
// update, its own files and any file the run fetches.
inline bool counts_in_run(const WorkerRun& run, const db::FileRow& row) {
  return !run.update_ids || run.update_ids->count(row.file_id) > 0 || !counts_as_downloaded(row);
}

// How a pass ends when the queue's pause or the library's cancel flag
// stopped it: the run ends as paused. Every other error of a pass fails the
// run with its text; ErrorCode::StateTransition fails it without another
// attempt to store FAILED.
inline Error run_stopped() { return fail(ErrorCode::Stopped, "the run was stopped"); }

// The extraction pass and completion: the run's final outcome, or the error
// that ends it. Unregisters the library itself before deleting the archives.
Result<LibraryOutcome> extract_and_complete(WorkerRun& run);

// What an earlier run of the library left of an update's move: a move that
// had not ended is undone, one that had is recorded (its archives unpacked,
// the library installed at its version) in the database and in the run's
// rows, before anything of it is removed.
Result<void> recover_interrupted_update(WorkerRun& run);

}  // namespace vkcm
