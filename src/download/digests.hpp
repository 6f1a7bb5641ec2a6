#pragma once
// Incremental MD5 and SHA-256 over OpenSSL's EVP interface.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/evp.h>

namespace vkcm {

class DigestState {
 public:
  enum class Algorithm { Md5, Sha256 };
  explicit DigestState(Algorithm algorithm);
  DigestState(DigestState&&) noexcept = default;
  DigestState& operator=(DigestState&&) noexcept = default;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The raw digest; the state cannot be updated afterwards.
  std::string finish();

 private:
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
};

// The MD5 and SHA-256 of one file, fed together.
struct FileDigests {
  DigestState md5{DigestState::Algorithm::Md5};
  DigestState sha256{DigestState::Algorithm::Sha256};
  void update(const void* data, std::size_t size) {
    md5.update(data, size);
    sha256.update(data, size);
  }
};

// MD5 and SHA-256 fed on two threads of their own, so that hashing runs
// beside the transfer instead of after each chunk. Chunks are hashed in
// the order fed; at most kSlots chunks are in flight (feed waits), so the
// memory stays flat whatever the file's size.
class ParallelDigests {
 public:
  static constexpr std::size_t kSlots = 8;
  ParallelDigests();
  ~ParallelDigests();
  ParallelDigests(const ParallelDigests&) = delete;
  ParallelDigests& operator=(const ParallelDigests&) = delete;

  // Takes the chunk's bytes; `chunk` comes back empty (with a recycled
  // buffer's capacity).
  void feed(std::string& chunk);
  // Waits for every fed chunk and answers the states (once).
  FileDigests finish();

 private:
  void consume(int which);
  void stop();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Two lower-case hexadecimal digits per byte.
std::string hex_digest(std::string_view bytes);

}  // namespace vkcm
