/*
 * Feeds bytes piece by piece into an OpenSSL digest context and hands back the raw digest, which
 * hex_digest turns into printable text.
 */
#include "download/digests.hpp"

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
  // A raw digest may contain zero bytes, so its length is passed along: 16 for MD5, 32 for
  // SHA-256.
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hex_digest(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High half first: 0xAF gives "af".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace vkcm
