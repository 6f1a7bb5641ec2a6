#include "digests.hpp"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace vkcm {

DigestState::DigestState(Algorithm algorithm) : ctx_(EVP_MD_CTX_new()) {
  const EVP_MD* md = algorithm == Algorithm::Md5 ? EVP_md5() : EVP_sha256();
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) throw std::runtime_error("cannot start a digest");
}

void DigestState::update(const void* data, std::size_t size) {
  if (size > 0) EVP_DigestUpdate(ctx_.get(), data, size);
}

std::string DigestState::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

struct ParallelDigests::Impl {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> slots = std::vector<std::string>(kSlots);
  std::uint64_t produced = 0;
  std::uint64_t consumed[2] = {0, 0};
  bool closed = false;
  FileDigests digests;
  std::thread threads[2];
};

ParallelDigests::ParallelDigests() : impl_(std::make_unique<Impl>()) {
  impl_->threads[0] = std::thread([this] { consume(0); });
  try {
    impl_->threads[1] = std::thread([this] { consume(1); });
  } catch (...) {
    stop();
    throw;
  }
}

ParallelDigests::~ParallelDigests() { stop(); }

void ParallelDigests::stop() {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.m);
    d.closed = true;
    d.cv.notify_all();
  }
  for (auto& t : d.threads)
    if (t.joinable()) t.join();
}

void ParallelDigests::feed(std::string& chunk) {
  Impl& d = *impl_;
  std::unique_lock lock(d.m);
  d.cv.wait(lock, [&] { return d.produced - std::min(d.consumed[0], d.consumed[1]) < kSlots; });
  std::string& slot = d.slots[d.produced % kSlots];
  slot.swap(chunk);
  chunk.clear();
  ++d.produced;
  d.cv.notify_all();
}

void ParallelDigests::consume(int which) {
  Impl& d = *impl_;
  DigestState& state = which == 0 ? d.digests.md5 : d.digests.sha256;
  std::unique_lock lock(d.m);
  for (;;) {
    d.cv.wait(lock, [&] { return d.consumed[which] < d.produced || d.closed; });
    if (d.consumed[which] == d.produced) return;  // closed and drained
    const std::string& slot = d.slots[d.consumed[which] % kSlots];
    lock.unlock();
    state.update(slot);
    lock.lock();
    ++d.consumed[which];
    d.cv.notify_all();
  }
}

FileDigests ParallelDigests::finish() {
  stop();
  return std::move(impl_->digests);
}

std::string hex_digest(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace vkcm
