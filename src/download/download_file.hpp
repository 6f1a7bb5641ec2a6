#pragma once
// One file's download: resume of the ".vklib" partial file with a byte-range
// request, the file's digest computed beside the transfer (reading the file
// back behind the writer, the resumed bytes included), checksum comparison,
// the move to the finished name, and up to three attempts.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/digests.hpp"
#include "lib/http_client.hpp"
#include "lib/result.hpp"
#include "lib/shared_flag.hpp"

namespace vkcm {

inline constexpr std::string_view kPartialSuffix = ".vklib";

struct FileDownloadRequest {
  std::optional<std::uint64_t> expected_size;
  std::string file_id;
  std::string url;
  std::filesystem::path dest_dir;
  std::optional<std::string> file_name;
  std::optional<std::string> expected_md5;
  std::optional<std::string> expected_sha256;
  // Both digests are computed (for answers that show them); otherwise only
  // the one the file is checked by: the SHA-256 when given, else the MD5,
  // else none.
  bool both_digests = false;
};

// The name a retry line gives an error's code: "Interrupted" (Network),
// "ChecksumMismatch" (Checksum), "Refused", "Cancelled", "Local" (Disk).
std::string_view download_error_name(ErrorCode code);

// The finished file of a successful download.
struct DownloadedFile {
  std::string file_name;
  std::filesystem::path path;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::string md5;     // empty when not computed
  std::string sha256;  // empty when not computed
  std::string status;  // "DOWNLOADED-VERIFIED" or "DOWNLOADED-UNVERIFIED"
  bool verified() const;
};

// A download's outcome and the attempts it took. The error codes: Network
// (the transfer broke off, a server error, a wrong length), Checksum,
// Refused (a client error status), Cancelled, Disk (a local failure).
struct DownloadFileResult {
  Result<DownloadedFile> outcome = Error{};
  unsigned attempts = 0;
  bool ok() const { return outcome.ok(); }
  const DownloadedFile& file() const { return outcome.value(); }
  const std::string& error() const { return outcome.error(); }
  ErrorCode code() const { return outcome.code(); }
};

// (bytes of the file so far, total when known)
using ProgressReporter = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;

// The retry schedule. Tests shorten the waits; the product uses the default.
struct RetryPolicy {
  unsigned max_attempts = 3;
  // Waits after an interrupted attempt 1, 2, ...; zero beyond the list.
  std::vector<std::chrono::nanoseconds> interrupted_waits{std::chrono::seconds(15), std::chrono::seconds(60)};
  std::chrono::milliseconds wait_slice{100};
  // Where retry lines go (default: standard error).
  std::function<void(const std::string&)> retry_line_sink;
};

// The single-file download with its retries. `watched` flags are read before
// each attempt and during retry waits; `chunk_flag` (may be null) when a
// chunk of the body arrives.
DownloadFileResult download_file(const HttpClient& client, const FileDownloadRequest& request,
                                 const std::vector<SharedFlag>& watched, const SharedFlag& chunk_flag,
                                 const ProgressReporter& progress, const RetryPolicy& policy = {});

// The text after the last "/" of the URL, cut before its first "?".
std::optional<std::string> file_name_from_url(std::string_view url);

// The digests a request computes.
DigestChoice digests_for(const FileDownloadRequest& request);

// The chosen digests of the whole file at `path`.
Result<FileDigests> rehash_partial_file(const std::filesystem::path& path, DigestChoice choice = DigestChoice::both());

// 0 match, 1 mismatch, 2 nothing to compare.
int compare_checksum(const std::optional<std::string>& expected, std::string_view computed);

// "15s", "60s", "100ms", "0ns".
std::string format_duration(std::chrono::nanoseconds d);

std::string format_retry_line(std::string_view file_id, unsigned attempt, const Error& error,
                              std::chrono::nanoseconds wait, unsigned retries = 2);

}  // namespace vkcm
