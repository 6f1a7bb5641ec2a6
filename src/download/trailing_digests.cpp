/*
 * Hashes a growing file with one thread per chosen digest. The writer reports its length through
 * written(), which wakes the follow() threads; each reads up to that length from its own position
 * and publishes how far it got. finish() waits for the slowest lane, then joins the threads and
 * takes the digests. One mutex and condition variable carry the signals both ways, and a failed
 * read in one lane ends the others.
 */
#include "download/trailing_digests.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>

#include "lib/host_text.hpp"

namespace vkcm {

namespace {

// How often a waiting finish() asks whether to stop.
constexpr auto kStopPoll = std::chrono::milliseconds(20);

}  // namespace

Result<std::unique_ptr<TrailingDigests>> TrailingDigests::start(const std::filesystem::path& path,
                                                                DigestChoice choice, std::uint64_t held) {
  FileDescriptor file;
  if (choice.md5 || choice.sha256) {
    file = FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return fail(ErrorCode::Disk, os_error_text(errno));
  }
  try {
    return std::make_unique<TrailingDigests>(std::move(file), choice, held);
  } catch (const std::exception& e) {
    return fail(ErrorCode::Disk, e.what());
  }
}

TrailingDigests::TrailingDigests(FileDescriptor file, DigestChoice choice, std::uint64_t held)
    : file_(std::move(file)), written_(held) {
  if (choice.md5) lanes_.push_back(std::make_unique<Lane>(DigestState::Algorithm::Md5));
  if (choice.sha256) lanes_.push_back(std::make_unique<Lane>(DigestState::Algorithm::Sha256));
  try {
    for (auto& lane : lanes_) lane->thread = std::thread([this, l = lane.get()] { follow(*l); });
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // terminates the process, so threads already started are joined here.
    halt();
    throw;
  }
}

TrailingDigests::~TrailingDigests() { halt(); }

void TrailingDigests::halt() {
  {
    std::lock_guard lock(m_);
    // Set under the lock so that a thread between testing its wait condition and going to sleep
    // cannot miss the wake-up.
    stop_.store(true);
  }
  cv_.notify_all();
  for (auto& lane : lanes_)
    if (lane->thread.joinable()) lane->thread.join();
}

void TrailingDigests::written(std::uint64_t bytes) {
  if (lanes_.empty()) return;
  {
    std::lock_guard lock(m_);
    written_ = bytes;
  }
  cv_.notify_all();
}

std::string TrailingDigests::failure() const {
  std::lock_guard lock(m_);
  return error_;
}

void TrailingDigests::give_up(std::string text) {
  {
    std::lock_guard lock(m_);
    // The first failure's text is kept when several lanes fail.
    if (!failed_.load()) error_ = std::move(text);
    failed_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

bool TrailingDigests::caught_up() const {
  // The caller holds m_. Without lanes this is true at once, so finish() answers empty digests.
  return std::all_of(lanes_.begin(), lanes_.end(), [&](const auto& lane) { return lane->hashed >= written_; });
}

// Reads the file back behind the writer and feeds the lane's digest.
void TrailingDigests::follow(Lane& lane) {
  try {
    std::vector<unsigned char> block(kReadBlock);
    std::uint64_t pos = 0;
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_.load() || failed_.load() || written_ > pos; });
      if (stop_.load() || failed_.load()) return;
      const std::uint64_t limit = written_;
      lock.unlock();
      while (pos < limit) {
        if (stop_.load(std::memory_order_relaxed)) return;
        // With 100000 bytes reported, the first read asks for 65536 and the next for 34464.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(limit - pos, block.size()));
        // pread takes its own offset, so the lanes can share one descriptor without moving each
        // other's position.
        const ssize_t r = ::pread(file_.get(), block.data(), want, static_cast<off_t>(pos));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return give_up(os_error_text(errno));
        if (r == 0)
          return give_up("the file ended after " + std::to_string(pos) + " of its " + std::to_string(limit) +
                      " written bytes");
        lane.state.update(block.data(), static_cast<std::size_t>(r));
        pos += static_cast<std::uint64_t>(r);
      }
      lock.lock();
      lane.hashed = pos;
      cv_.notify_all();
    }
  } catch (const std::exception& e) {
    give_up(e.what());
  }
}

Result<FileDigests> TrailingDigests::finish(const std::function<bool()>& stop_requested) {
  std::optional<Error> ended;
  {
    std::unique_lock lock(m_);
    while (!failed_.load() && !caught_up()) {
      if (stop_requested && stop_requested()) {
        ended = fail(ErrorCode::Stopped, "the digests were stopped");
        break;
      }
      cv_.wait_for(lock, kStopPoll);
    }
    // Checked after the loop, so a failed read takes precedence over a stop request.
    if (failed_.load()) ended = fail(ErrorCode::Disk, error_);
  }
  // Joined before the digests are taken, so no thread can still touch a lane's state.
  halt();
  if (ended) return std::move(*ended);
  FileDigests digests;
  for (auto& lane : lanes_) {
    std::string hex = hex_digest(lane->state.finish());
    (lane->algorithm == DigestState::Algorithm::Md5 ? digests.md5 : digests.sha256) = std::move(hex);
  }
  return digests;
}

}  // namespace vkcm
