#include "extract/archive_extraction.hpp"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "extract/extracted_members.hpp"
#include "extract/unrar_tool.hpp"
#include "lib/host_text.hpp"

namespace vkcm::extract {
namespace {

constexpr std::size_t kChunk = 4096;
constexpr std::size_t kCarryChars = 8;

// The last `n` characters (code points) of valid UTF-8 text.
std::string last_chars(std::string_view text, std::size_t n) {
  std::size_t pos = text.size();
  while (n > 0 && pos > 0) {
    --pos;
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
    --n;
  }
  return std::string(text.substr(pos));
}

// The error-output thread: owns the pipe, hands the text back when joined.
// After a read or wait failure it is detached and ends by itself when the
// pipe closes; the shared state outlives whichever side goes last.
class StderrDrain {
 public:
  explicit StderrDrain(FileDescriptor err) : text_(std::make_shared<std::string>()) {
    thread_ = std::thread([fd = std::move(err), out = text_]() mutable { *out = drain_unrar_stderr(std::move(fd)); });
  }
  ~StderrDrain() {
    if (thread_.joinable()) thread_.detach();
  }
  std::string join() {
    thread_.join();
    return std::move(*text_);
  }

 private:
  std::shared_ptr<std::string> text_;
  std::thread thread_;
};

// Stops the child once `stop` answers true, asking every 50 ms until
// disarmed: the stop signal first, so that the tool removes the member file
// it was writing, and the kill signal when the child is still there after
// kStopGrace. Disarmed before the child is waited for, so no signal ever
// reaches a reaped child.
class StopWatch {
 public:
  static constexpr std::chrono::seconds kStopGrace{10};

  StopWatch(const ExtractStop& stop, ChildProcess& child) {
    if (!stop) return;
    thread_ = std::thread([this, &stop, &child] {
      std::unique_lock lock(mutex_);
      while (!disarmed_) {
        if (stop()) {
          child.terminate();
          stopped_ = true;
          if (!wake_.wait_for(lock, kStopGrace, [this] { return disarmed_; })) child.kill();
          return;
        }
        wake_.wait_for(lock, std::chrono::milliseconds(50));
      }
    });
  }
  ~StopWatch() { (void)disarm(); }
  // True when the child was stopped.
  bool disarm() {
    {
      std::lock_guard lock(mutex_);
      disarmed_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    return stopped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool disarmed_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace

nlohmann::ordered_json outcome_json(const ExtractOutcome& o) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["archive"] = o.archive;
  out["destDir"] = o.dest_dir;
  out["libraryDir"] = o.library_dir ? nlohmann::ordered_json(*o.library_dir) : nlohmann::ordered_json();
  out["status"] = o.status;
  return out;
}

void ignore_extract_progress(std::uint8_t) {}

std::optional<std::uint8_t> PercentScanner::scan(std::string_view chunk_bytes) {
  std::string text = carry_ + lossy_utf8(chunk_bytes);
  std::optional<std::uint8_t> found;
  std::size_t last_percent = std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    last_percent = i;
    std::size_t start = i;
    while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
    if (start == i) continue;
    unsigned value = 0;
    bool too_big = false;
    for (std::size_t j = start; j < i; ++j) {
      value = value * 10 + static_cast<unsigned>(text[j] - '0');
      if (value > 255) {
        too_big = true;
        break;
      }
    }
    if (!too_big) found = static_cast<std::uint8_t>(value);
  }
  std::string_view tail = text;
  if (last_percent != std::string::npos) tail.remove_prefix(last_percent + 1);
  carry_ = last_chars(tail, kCarryChars);
  return found;
}

std::string drain_unrar_stderr(FileDescriptor err) {
  std::string bytes;
  char buf[kChunk];
  for (;;) {
    ssize_t n = read_retrying(err.get(), buf, sizeof buf);
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  err.reset();
  return is_utf8(bytes) ? bytes : std::string();
}

std::optional<std::string> find_content_root(const ArchiveListing& listing, const std::filesystem::path& dest) {
  std::optional<std::string> candidate;
  for (const auto& entry : listing.entries) {
    if (entry.is_service) continue;
    std::string_view name = entry.name;
    std::size_t start = name.find_first_not_of("/\\");
    if (start == std::string_view::npos) return std::nullopt;
    std::size_t end = name.find_first_of("/\\", start);
    std::string top(name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!candidate) {
      candidate = top;
    } else if (*candidate != top) {
      return std::nullopt;
    }
  }
  if (!candidate) return std::nullopt;
  // A top component of "." or ".." would name the destination or its
  // parent, and a symbolic link could lead anywhere: neither is a library
  // folder inside the destination.
  if (*candidate == "." || *candidate == "..") return std::nullopt;
  std::filesystem::path root = dest / *candidate;
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(root, ec))) return std::nullopt;
  if (!std::filesystem::is_directory(root, ec)) return std::nullopt;
  auto real_root = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  auto real_dest = std::filesystem::canonical(dest, ec);
  if (ec || real_root.parent_path() != real_dest) return std::nullopt;
  return path_text(root);
}

Result<ExtractOutcome> unrar_extract(const std::filesystem::path& tool, const std::filesystem::path& archive,
                                     const std::filesystem::path& dest, const ExtractProgress& progress,
                                     const ExtractStop& stop) {
  std::error_code ec;
  std::filesystem::create_directories(dest, ec);
  if (ec) return fail(ErrorCode::Disk, "cannot create " + path_text(dest) + ": " + os_error_text(ec.value()));

  auto child = ChildProcess::spawn(tool, {"x", "-o+", "-p-", "--", archive.string(), dest.string()});
  if (!child.ok()) return fail(unrar_spawn_error(tool, child.error()));
  FileDescriptor out = child->take_stdout();
  StderrDrain drain(child->take_stderr());
  StopWatch watch(stop, *child);

  PercentScanner scanner;
  ExtractedMembers members(dest.string());
  std::optional<std::uint8_t> last_reported;
  char buf[kChunk];
  for (;;) {
    ssize_t n = read_retrying(out.get(), buf, sizeof buf);
    if (n < 0) {
      int err = errno;
      (void)watch.disarm();
      child->kill();
      (void)child->wait();
      return fail(unrar_spawn_error(tool, os_error_text(err)));
    }
    if (n == 0) break;
    members.scan(std::string_view(buf, static_cast<std::size_t>(n)));
    if (auto percent = scanner.scan(std::string_view(buf, static_cast<std::size_t>(n)))) {
      progress(*percent);
      last_reported = percent;
    }
  }
  out.reset();
  const bool stopped = watch.disarm();
  auto status = child->wait();
  if (!status.ok()) return fail(unrar_spawn_error(tool, status.error()));
  std::string error_output = drain.join();
  if (stopped) return fail(ErrorCode::Cancelled, "the unpacking of " + path_text(archive) + " was stopped");

  if (!status->success()) {
    std::string message = unrar_exit_error(tool, *status, error_output);
    const ErrorCode cause = unrar_exit_kind(*status);
    if (last_reported)
      return fail(cause, message + " (" + std::to_string(*last_reported) + "% into " + path_text(archive) + ")");
    return fail(cause, message + " (nothing extracted from " + path_text(archive) + ")");
  }

  ExtractOutcome outcome;
  outcome.archive = path_text(archive);
  outcome.dest_dir = path_text(dest);
  outcome.volumes_read = members.volumes();
  // The content root from the members the tool reported; the archive is
  // listed again only when its output could not be followed.
  if (members.followed()) {
    if (auto top = members.common_top()) {
      ArchiveListing shared{outcome.archive, {}, 0};
      shared.entries.push_back(ArchiveEntry{*top, 0, std::nullopt, false, false, std::nullopt});
      outcome.library_dir = find_content_root(shared, dest);
    }
  } else if (auto listing = unrar_list(tool, archive); listing.ok()) {
    outcome.library_dir = find_content_root(*listing, dest);
  }
  return outcome;
}

Result<ExtractOutcome> extract_archive_task(const std::filesystem::path& archive, const std::filesystem::path& dest) {
  auto tool = find_unrar();
  if (!tool.ok()) return std::move(tool).take_error();
  return unrar_extract(*tool, archive, dest, ignore_extract_progress);
}

void extract_progress_sender(ProgressSender& sender, std::uint8_t percent) { (void)sender.send(percent); }

Result<ExtractOutcome> extract_with_progress(const std::filesystem::path& tool, const std::filesystem::path& archive,
                                             const std::filesystem::path& dest,
                                             const std::function<void(std::uint8_t)>& on_percent,
                                             const ExtractStop& stop) {
  auto [sender, receiver] = make_bounded_channel<std::uint8_t>(kProgressChannelCapacity);
  std::optional<Result<ExtractOutcome>> result;
  std::thread task([&, tx = std::move(sender)]() mutable {
    // Nothing may leave the thread: a throw becomes the failure.
    try {
      result.emplace(
          unrar_extract(tool, archive, dest, [&](std::uint8_t p) { extract_progress_sender(tx, p); }, stop));
    } catch (const std::exception& e) {
      result.emplace(fail(std::string("archive extraction task failed: task panicked: ") + e.what()));
    } catch (...) {
      result.emplace(fail("archive extraction task failed: task panicked"));
    }
    tx.close();
  });
  // Read until the channel closes before joining: the sender may be
  // waiting for room.
  try {
    while (auto percent = receiver.receive()) on_percent(*percent);
  } catch (...) {
    receiver.close();  // the extraction goes on without reports
    task.join();
    throw;
  }
  task.join();
  return std::move(*result);
}

}  // namespace vkcm::extract
