#pragma once
// Incremental MD5 and SHA-256 over OpenSSL's EVP interface.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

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

// Which digests of a file are computed.
struct DigestChoice {
  bool md5 = false;
  bool sha256 = false;
  static DigestChoice both() { return {true, true}; }
};

// A file's finished digests in lower-case hexadecimal; empty when not
// computed.
struct FileDigests {
  std::string md5;
  std::string sha256;
};

// Two lower-case hexadecimal digits per byte.
std::string hex_digest(std::string_view bytes);

}  // namespace vkcm
