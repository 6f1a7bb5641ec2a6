#pragma once
// Minisign public keys and signatures: reading them and checking a file
// against them (the "Ed" form over the file itself and the prehashed "ED"
// form over its BLAKE2b-512 digest, plus the global signature that covers
// the trusted comment).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace vkcm::updater {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// libsodium's one-time initialisation; false when it cannot start.
bool sodium_ready();

// Base64 (standard alphabet, padded) in both directions, by libsodium.
Result<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// The key id as minisign prints it (16 upper-case hex digits).
std::string key_id_hex(const std::array<unsigned char, 8>& id);

// A public-key file's text: an "untrusted comment: " line and the key line.
Result<MinisignPublicKey> parse_public_key_file(std::string_view text);
// The configured form: the base64 text of such a file.
Result<MinisignPublicKey> parse_public_key_base64(std::string_view base64_text);

// A signature file's text (four lines).
Result<MinisignSignature> parse_signature_file(std::string_view text);

// Checks `data` against a signature made by `key`.
Result<void> verify_signature(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view data);

}  // namespace vkcm::updater
