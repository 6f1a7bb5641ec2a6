#include "data_check.hpp"

#include <libdeflate.h>

#include <system_error>

namespace unrar {

std::uint32_t crc32_update(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  // libdeflate's CRC32 uses the processor's carry-less multiply where
  // there is one.
  return libdeflate_crc32(crc, p, n);
}

namespace {

// Waits until `state` leaves `from`: spins a few microseconds first (the
// other side is often about to finish), then sleeps. A longer spin would
// keep a core busy for the whole of a large file, as a block's write takes
// longer than its hash.
int wait_while(std::atomic<int>& state, int from) {
  for (int i = 0; i < 500; ++i) {
    int now = state.load(std::memory_order_acquire);
    if (now != from) return now;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  for (;;) {
    state.wait(from, std::memory_order_acquire);
    int now = state.load(std::memory_order_acquire);
    if (now != from) return now;
  }
}

}  // namespace

DataCheck::~DataCheck() {
  if (!thread_.joinable()) return;
  wait();
  state_.store(2, std::memory_order_release);
  state_.notify_one();
  thread_.join();
}

void DataCheck::start(const FileRecord& record) {
  wait();
  record_ = record;
  crc_ = 0;
  blake_.reset();
  if (record.blake2sp) blake_.emplace();
}

void DataCheck::hash(const unsigned char* data, std::size_t n) {
  if (record_.crc32) crc_ = crc32_update(crc_, data, n);
  if (blake_) blake_->update(data, n);
}

void DataCheck::add(const void* data, std::size_t n) {
  if (!record_.crc32 && !blake_) return;
  if (!blake_ || n < kHelperBlock) {
    wait();  // blocks are hashed in order
    hash(static_cast<const unsigned char*>(data), n);
    return;
  }
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      hash(static_cast<const unsigned char*>(data), n);  // no helper: in place
      return;
    }
  }
  wait();
  data_ = static_cast<const unsigned char*>(data);
  size_ = n;
  state_.store(1, std::memory_order_release);
  state_.notify_one();
}

void DataCheck::wait() {
  if (state_.load(std::memory_order_acquire) == 1) wait_while(state_, 1);
}

std::optional<std::string> DataCheck::mismatch() {
  wait();
  if (record_.crc32 && *record_.crc32 != crc_) return "checksum error (CRC32)";
  if (blake_ && blake_->finish() != *record_.blake2sp) return "checksum error (BLAKE2sp)";
  return std::nullopt;
}

void DataCheck::run() {
  for (;;) {
    if (wait_while(state_, 0) == 2) return;
    hash(data_, size_);
    state_.store(0, std::memory_order_release);
    state_.notify_one();
  }
}

}  // namespace unrar
