#pragma once
// Unpacking a RAR archive with the outside tool, with running percentages.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "extract/archive_listing.hpp"
#include "lib/bounded_channel.hpp"
#include "lib/child_process.hpp"
#include "lib/result.hpp"

namespace vkcm::extract {

struct ExtractOutcome {
  std::string archive;
  std::string dest_dir;
  std::optional<std::string> library_dir;  // the content root
  std::string status = "UNPACKED";
  // The volumes the tool read, in order, as it named them (its
  // "Extracting from {volume}" lines). Not part of the JSON form.
  std::vector<std::string> volumes_read;
};

nlohmann::ordered_json outcome_json(const ExtractOutcome& outcome);

// Called on the extraction thread with each chunk's last percentage (0-255,
// as the tool printed it); while it runs no further output is read.
using ExtractProgress = std::function<void(std::uint8_t)>;

void ignore_extract_progress(std::uint8_t percent);

// Asked while the tool runs (every 50 ms): true ends the tool with the kill
// signal, and the extraction fails with ErrorCode::Cancelled.
using ExtractStop = std::function<bool()>;

// Finds the running percentage in the tool's output, chunk by chunk: the last
// valid "{digits}%" of a chunk counts; digits cut off at a chunk's end are
// carried over (at most 8 characters) and joined with the next chunk.
class PercentScanner {
 public:
  std::optional<std::uint8_t> scan(std::string_view chunk_bytes);

 private:
  std::string carry_;
};

// Reads the tool's error output to its end; the bytes become the text when
// they are valid UTF-8 as a whole, otherwise the text is empty.
std::string drain_unrar_stderr(FileDescriptor err);

// Runs `tool x -o+ -p- -- archive dest` (creating `dest` first), reports
// the percentages, and after success finds the content root from the
// members the tool reported (listing the archive again only when the
// tool's output could not be followed) and the volumes it read. Blocks
// until the tool ends. A failure's code tells its cause: ErrorCode::Disk
// when a folder or file could not be created or written here,
// ErrorCode::BadInput when the archive cannot be read whole (see
// unrar_exit_kind).
Result<ExtractOutcome> unrar_extract(const std::filesystem::path& tool, const std::filesystem::path& archive,
                                     const std::filesystem::path& dest, const ExtractProgress& progress,
                                     const ExtractStop& stop = {});

// The single top folder under which every (non-service) entry lies, when it
// exists in `dest` as a real folder inside it; none otherwise.
std::optional<std::string> find_content_root(const ArchiveListing& listing, const std::filesystem::path& dest);

// The blocking task of `extract_archive`: find_unrar, then unrar_extract.
Result<ExtractOutcome> extract_archive_task(const std::filesystem::path& archive, const std::filesystem::path& dest);

// The sending side of a progress channel, and the callback that sends on it
// (waiting while the channel is full; dropped when the receiver is gone).
using ProgressSender = ChannelSender<std::uint8_t>;
void extract_progress_sender(ProgressSender& sender, std::uint8_t percent);

inline constexpr std::size_t kProgressChannelCapacity = 8;

// One extraction as the product worker runs it: unrar_extract on a blocking
// thread of the task runtime, its percentages sent through a bounded channel
// of capacity 8 and handed to `on_percent` on the calling thread, which
// reads until the channel closes and then collects the result. A task that
// ends abnormally gives "archive extraction task failed: {}".
Result<ExtractOutcome> extract_with_progress(const std::filesystem::path& tool, const std::filesystem::path& archive,
                                             const std::filesystem::path& dest,
                                             const std::function<void(std::uint8_t)>& on_percent,
                                             const ExtractStop& stop = {});

}  // namespace vkcm::extract
