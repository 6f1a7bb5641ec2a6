#pragma once
// The vocabulary of a library's progress: its states and their legal
// transitions, the per-run tracker, the "download://library-status" payload
// and the outcome of a worker run.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite_handle.hpp"
#include "lib/result.hpp"
#include "lib/shell.hpp"

namespace vkcm {

enum class LibraryState : std::uint8_t {
  None = 0,
  Downloading = 1,
  Verifying = 2,
  Extracting = 3,
  Installed = 4,
  Failed = 5,
};

std::string_view library_state_text(LibraryState state);
std::string_view library_state_message(LibraryState state);
bool is_legal_transition(LibraryState from, LibraryState to);

// The texts of the `status` column of `files`.
namespace file_status {
inline constexpr std::string_view kDownloading = "DOWNLOADING";
inline constexpr std::string_view kUpdating = "UPDATING";
inline constexpr std::string_view kVerified = "DOWNLOADED-VERIFIED";
inline constexpr std::string_view kUnverified = "DOWNLOADED-UNVERIFIED";
inline constexpr std::string_view kFailed = "DOWNLOAD-FAILED";
inline constexpr std::string_view kUnpacked = "UNPACKED";
inline constexpr std::string_view kUnpackingFailed = "UNPACKING-FAILED";
inline constexpr std::string_view kNotRar = "NOT-RAR";
// A volume that this run had just fetched, and that a failed unpacking
// showed wrong or could not vouch for: fetched again by the library's
// next run, which the start-up resume does not start on its own.
inline constexpr std::string_view kDamaged = "DAMAGED";
}  // namespace file_status

// The `download_state` written by remove_from_downloads.
inline constexpr std::string_view kCancelledDownloadState = "CANCELLED";

enum class ResumeKind : std::uint8_t { Download = 0, Extraction = 1, None = 2 };

struct StatusCounters {
  std::uint64_t downloaded = 0;
  std::uint64_t size = 0;
  std::uint64_t extracted_size = 0;
  std::uint64_t uncompressed_size = 0;
  bool operator==(const StatusCounters&) const = default;
};

struct LibraryStatus {
  std::int64_t prod_num = 0;
  std::string status;
  std::string display_message;
  StatusCounters counters;
};

// One worker run's record of its library. Owned by the run; no lock.
struct LibraryStateTracker {
  std::optional<std::string> error_text;
  Shell* shell = nullptr;  // where events go (none: not emitted)
  std::int64_t prod_num = 0;
  StatusCounters counters;
  ResumeKind resume_kind = ResumeKind::None;
  LibraryState state = LibraryState::None;
};

struct LibraryOutcome {
  std::int64_t prod_num = 0;
  std::string status;
  std::string display_message;
  bool paused = false;
  bool installed = false;
  std::optional<std::string> install_location;
  StatusCounters counters;
};

inline constexpr std::string_view kLibraryStatusEvent = "download://library-status";

std::string display_message(const LibraryStateTracker& tracker);

// Checks the move against `check_state`, stores the state's text for the
// product, then updates the tracker and publishes. Errors: "illegal download
// transition: {} -> {}" or the database's "database error: {}".
Result<void> transition_library_state(LibraryState& check_state, LibraryStateTracker& tracker,
                                      db::Connection& db, std::int64_t prod_num,
                                      LibraryState next);

LibraryStatus tracker_status(const LibraryStateTracker& tracker);
void publish_library_status(const LibraryStateTracker& tracker);
Result<void> emit_library_status(Shell& shell, const LibraryStatus& status);

LibraryStatus queued_status(std::int64_t prod_num);
LibraryOutcome paused_outcome(const LibraryStateTracker& tracker);
LibraryOutcome installed_outcome(const LibraryStateTracker& tracker, std::optional<std::string> install_location);
LibraryOutcome queued_outcome(std::int64_t prod_num);

// JSON texts with the keys in their fixed order.
std::string library_status_json(const LibraryStatus& status);
std::string library_outcome_json(const LibraryOutcome& outcome);

}  // namespace vkcm
