#pragma once
// The product worker's helpers and the values of one run, shared by its
// download and verification passes (product_worker.cpp) and its extraction
// pass and completion (library_extraction.cpp).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "db/statements.hpp"
#include "download/download_file.hpp"
#include "download/download_registry.hpp"
#include "lib/app_context.hpp"
#include "lib/result.hpp"
#include "lib/shared_flag.hpp"
#include "orchestrate/download_queue.hpp"
#include "orchestrate/download_queue_state.hpp"
#include "orchestrate/library_status.hpp"

namespace vkcm {

// True when `is_update` is 1 or any file's `type` is exactly "update".
bool is_update_install(const db::LibraryRow& row, const std::vector<db::FileRow>& files);

// Where archives are unpacked: an update's into the parent of its target
// folder (the folder holding the installed library), others into the
// target folder itself.
std::filesystem::path extraction_destination(const std::filesystem::path& target, bool update);

// "cannot create {}: {}" for a failed folder creation, none on success.
std::optional<std::string> cannot_create_error(const std::error_code& ec, const std::filesystem::path& folder);

// Type "pdf" in any ASCII case, or a URL that goes through "downloadpdf.php".
bool is_pdf_file(const db::FileRow& row);

// The longest file name made here: the file system's 255 bytes, less the
// partial-file suffix that the download appends while it runs.
inline constexpr std::size_t kMadeNameMax = 255 - kPartialSuffix.size();

// A file name made from a library's name and an extension: "/" and NUL
// become "-", and a name longer than kMadeNameMax bytes is cut on a UTF-8
// character boundary, keeping ".{extension}".
std::string library_file_name(std::string_view library_name, std::string_view extension);

// The local name of a file: "{library name}.{type}" for a PDF of a named
// library (made safe by library_file_name), else the last segment of its
// URL; none when there is none. A URL's name is not checked here (see
// check_file_name).
std::optional<std::string> file_name_for(std::string_view library_name, const db::FileRow& row);

// File names from URLs come from the store: a name that is empty, "." or
// "..", or holds "/" or NUL would not stay a file of the target folder.
// Answers the refusal text for such a name.
Result<void> check_file_name(const std::string& name, const std::string& file_id);

// The local path of a downloaded file, or "file {} has no download_url",
// "cannot derive a file name from {}", or the refusal of check_file_name.
Result<std::filesystem::path> file_destination_path(const std::filesystem::path& target,
                                                    std::string_view library_name, const db::FileRow& row);

// An update's download folder: "updates" beside the installed library.
// Refuses a missing, blank, relative or root location.
Result<std::filesystem::path> update_target_folder(const std::optional<std::string>& install_location,
                                                   std::int64_t prod_num);

// A first volume: `first_file` present and 1.
inline bool is_first_volume(const db::FileRow& row) { return row.first_file && *row.first_file == 1; }

// The counted size of a file: its `file_size` when present and not negative.
inline std::uint64_t counted_size(const db::FileRow& row) {
  return row.file_size && *row.file_size >= 0 ? static_cast<std::uint64_t>(*row.file_size) : 0;
}

// The partial ".vklib" files of a library's files in its download folder.
std::vector<std::filesystem::path> partial_file_paths(const std::filesystem::path& target,
                                                      std::string_view library_name,
                                                      const std::vector<db::FileRow>& files);

// What the verification pass found for one first volume.
struct ListingResult {
  std::string file_id;
  bool not_rar = false;
  std::uint64_t total = 0;  // uncompressed bytes; a NotRar file's own size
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

  LibraryStateTracker tracker;
  LibraryState check_state = LibraryState::None;
  SharedFlag cancel;
  std::shared_ptr<RunGate> gate;  // between the run's writes and a removal
  std::uint64_t downloaded_total = 0;
  std::vector<ListingResult> listings;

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

// How a pass ends when the queue's pause or the library's cancel flag
// stopped it: the run ends as paused. Every other error of a pass fails the
// run with its text; ErrorCode::StateTransition fails it without another
// attempt to store FAILED.
inline Error run_stopped() { return fail(ErrorCode::Stopped, "the run was stopped"); }

// The extraction pass and completion: the run's final outcome, or the error
// that ends it. Unregisters the library itself before deleting the archives.
Result<LibraryOutcome> extract_and_complete(WorkerRun& run);

}  // namespace vkcm
