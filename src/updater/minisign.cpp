/*
 * Reads minisign key and signature text into fixed-size byte arrays and checks data against them
 * with libsodium. Parsing runs in layers: lines_of cuts the text, base64_decode turns a line into
 * bytes, and the parsers check the length and the two-letter algorithm tag before they copy fields
 * from fixed offsets. verify_signature works on the parsed structs alone and succeeds when both of
 * its signature checks pass. The only shared state is the stored result of starting libsodium,
 * which base64_decode and verify_signature test before they go on.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace vkcm::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits into lines; a trailing line feed (and a CR before each LF) is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, so that text must outlive them.
  std::vector<std::string_view> lines;
  // "a\n" gives one line, but "a\n\n" gives two, the second empty. An extra blank line at the end
  // therefore breaks the exact line counts the parsers ask for.
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

bool sodium_ready() {
  // The static local runs the initialisation once, even when several threads arrive together.
  // sodium_init answers 0 on the first start, 1 when already started and -1 on failure, hence the
  // test for >= 0.
  static const int rc = sodium_init();
  return rc >= 0;
}

Result<std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return fail("the crypto library cannot start");
  // Four characters carry three bytes; the extra 3 leave room for a length that is not a multiple
  // of four. A key line of 56 characters gets 45 bytes of room for its 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character outside the alphabet without
  // reporting an error. The comparison with the end of the text is what refuses trailing
  // characters.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return fail("not valid base64");
  out.resize(len);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  sodium_ready();
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string key_id_hex(const std::array<unsigned char, 8>& id) {
  // minisign shows the id as a little-endian 64-bit number.
  std::string out;
  char buf[3];
  // Walks from the last byte to the first: the bytes 01 02 03 04 05 06 07 08 print as
  // 0807060504030201.
  for (int i = 7; i >= 0; --i) {
    std::snprintf(buf, sizeof buf, "%02X", id[static_cast<std::size_t>(i)]);
    out += buf;
  }
  return out;
}

Result<MinisignPublicKey> parse_public_key_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted)
    return fail("not a minisign public key (expected a comment line and a key line)");
  auto raw = base64_decode(lines[1]);
  if (!raw) return fail("the key line is not valid base64");
  // The layout is 2 bytes of tag, 8 of key id and 32 of key. The exact total of 42 keeps the
  // copies below within both arrays.
  if (raw->size() != 2 + 8 + 32 || raw->compare(0, 2, "Ed") != 0)
    return fail("the key line does not hold an Ed25519 minisign key");
  MinisignPublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

Result<MinisignPublicKey> parse_public_key_base64(std::string_view base64_text) {
  if (base64_text.empty()) return fail("no public key is configured");
  // The configured text wraps a whole key file, so base64 is undone twice: here for the file and
  // again in parse_public_key_file for its key line.
  auto file = base64_decode(base64_text);
  if (!file) return fail("the public key is not valid base64");
  return parse_public_key_file(*file);
}

Result<MinisignSignature> parse_signature_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted)
    return fail("the signature is not a minisign signature file");
  auto sig = base64_decode(lines[1]);
  if (!sig || sig->size() != 2 + 8 + 64) return fail("the signature line is malformed");
  MinisignSignature out;
  // The tag differs only in the case of its second letter, so the comparison must stay
  // case-sensitive.
  if (sig->compare(0, 2, "Ed") == 0)
    out.prehashed = false;
  else if (sig->compare(0, 2, "ED") == 0)
    out.prehashed = true;
  else
    return fail("the signature uses an unsupported algorithm");
  std::copy(sig->begin() + 2, sig->begin() + 10, out.key_id.begin());
  std::copy(sig->begin() + 10, sig->end(), out.signature.begin());
  // Kept without the prefix, because verify_signature appends exactly this text to the message of
  // the global signature.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail("the global signature line is malformed");
  std::copy(global->begin(), global->end(), out.global_signature.begin());
  return out;
}

Result<void> verify_signature(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view data) {
  if (!sodium_ready()) return fail("the crypto library cannot start");
  // The id only selects the key and gives a clearer error; the signature checks below decide.
  if (sig.key_id != key.key_id)
    return fail("the signature was made with key " + key_id_hex(sig.key_id) + ", not with the trusted key " +
                key_id_hex(key.key_id));
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int rc;
  if (sig.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, bytes, data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), bytes, data.size(), key.key.data());
  }
  if (rc != 0) return fail("the signature does not match the downloaded file");
  // The global signature covers the 64 signature bytes followed by the comment, so a comment
  // cannot be moved to another signature.
  std::string global_message(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global_message += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key.key.data()) != 0)
    return fail("the signature's trusted comment is not signed by the trusted key");
  return ok();
}

}  // namespace vkcm::updater
