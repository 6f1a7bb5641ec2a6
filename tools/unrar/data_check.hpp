#pragma once
// Checks a member's unpacked data against the archive's record as it is
// written: each block is hashed on a helper thread while the main thread
// writes it, so the check needs no extra pass over the data and adds
// little time. The CRC32 uses carry-less multiplication where the
// processor has it; the helper spins briefly between blocks before it
// sleeps, as blocks come every few tens of microseconds.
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
  DataCheck();
  ~DataCheck();
  DataCheck(const DataCheck&) = delete;
  DataCheck& operator=(const DataCheck&) = delete;

  // A new member.
  void start(const FileRecord& record);
  // The member's next block of data, hashed on the helper thread while the
  // caller writes it; the block must stay valid until wait().
  void add(const void* data, std::size_t n);
  void wait();
  // After the last block: the mismatch found, or none.
  std::optional<std::string> mismatch();

 private:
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
