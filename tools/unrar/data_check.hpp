#pragma once
// Checks a member's unpacked data against the archive's record as it is
// written. The CRC32 (carry-less multiplication where the processor has
// it, many GB/s) is computed in place: handing a block to another thread
// costs more than hashing it. When a BLAKE2sp hash is recorded as well, a
// large block is hashed on a helper thread (started with the first one)
// while the main thread writes it, so that slower hash adds little time
// to large files; small blocks are still hashed in place.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "blake2sp.hpp"
#include "rar_records.hpp"

namespace unrar {

// CRC32 (libdeflate's, with carry-less multiplication where the processor
// has it).
std::uint32_t crc32_update(std::uint32_t crc, const unsigned char* p, std::size_t n);

class DataCheck {
 public:
  // Blocks of at least this many bytes of a member with a BLAKE2sp record
  // go to the helper thread.
  static constexpr std::size_t kHelperBlock = 64 * 1024;

  DataCheck() = default;
  ~DataCheck();
  DataCheck(const DataCheck&) = delete;
  DataCheck& operator=(const DataCheck&) = delete;

  // A new member.
  void start(const FileRecord& record);
  // The member's next block of data. A block handed to the helper thread
  // is hashed while the caller writes it and must stay valid until wait().
  void add(const void* data, std::size_t n);
  void wait();
  // After the last block: the mismatch found, or none.
  std::optional<std::string> mismatch();

 private:
  void hash(const unsigned char* data, std::size_t n);
  void run();

  FileRecord record_;
  std::uint32_t crc_ = 0;
  std::optional<Blake2sp> blake_;
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::atomic<int> state_{0};  // 0 idle, 1 a block waits, 2 stop
  std::thread thread_;
};

}  // namespace unrar
