#pragma once
// The digests of a file while it is being written. One thread per digest
// reads the file back from its start, never past the bytes the writer has
// reported, so a resumed download hashes the bytes it already held while the
// rest arrives, and the writer never waits on a digest. Each thread holds one
// read buffer: the memory does not grow with the file.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/digests.hpp"
#include "lib/file_descriptor.hpp"
#include "lib/result.hpp"

namespace vkcm {

class TrailingDigests {
 public:
  // Opens `path` for reading (only when a digest is chosen) and starts
  // hashing its first `held` bytes. Fails (Disk) with the system's text.
  static Result<std::unique_ptr<TrailingDigests>> start(const std::filesystem::path& path, DigestChoice choice,
                                                        std::uint64_t held);

  // Throws std::system_error when a thread cannot start (start() catches).
  TrailingDigests(FileDescriptor file, DigestChoice choice, std::uint64_t held);
  // Stops reading at once and joins the threads.
  ~TrailingDigests();
  TrailingDigests(const TrailingDigests&) = delete;
  TrailingDigests& operator=(const TrailingDigests&) = delete;

  // The file now holds its first `bytes` bytes.
  void written(std::uint64_t bytes);
  // A read back failed; failure() tells why.
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  std::string failure() const;
  // Waits until every written byte is hashed and answers the digests: a
  // failed read back fails (Disk) with the system's text. `stop_requested`
  // (may be empty) is asked every few milliseconds meanwhile; when it
  // answers true the wait ends (Stopped).
  Result<FileDigests> finish(const std::function<bool()>& stop_requested = {});

  // The bytes read back at a time by each thread.
  static constexpr std::size_t kReadBlock = 64 * 1024;

 private:
  struct Lane {
    explicit Lane(DigestState::Algorithm a) : algorithm(a), state(a) {}
    DigestState::Algorithm algorithm;
    DigestState state;
    std::uint64_t hashed = 0;  // guarded by m_
    std::thread thread;
  };

  void follow(Lane& lane);
  void give_up(std::string text);
  void halt();
  bool caught_up() const;

  FileDescriptor file_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t written_ = 0;  // guarded by m_
  std::string error_;          // guarded by m_
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace vkcm
