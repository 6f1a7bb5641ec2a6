/*
 * Decodes UTF-8 one character at a time and builds text repair, validation and white-space
 * trimming on that one decoder. Each function walks its view by the length the decoder returns,
 * and a length of 0 marks ill-formed bytes, which are replaced, rejected or left in place
 * depending on the caller. The decoder reads the first byte unchecked, so callers must pass a view
 * that is not empty.
 */
#include "extract_text.hpp"

#include <cstdint>

namespace vkcm::extract {
namespace {

// Length of the well-formed UTF-8 character at the start of `s` (0 when
// ill-formed) and, through `valid_prefix`, how many bytes form the maximal
// well-formed start of a sequence (at least 1), which one U+FFFD replaces.
std::size_t decode(std::string_view s, char32_t& cp, std::size_t& valid_prefix) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  valid_prefix = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  // The allowed range of the second byte. The lead bytes E0 and F0 raise the lower bound to keep
  // out overlong forms, ED lowers the upper bound to keep out surrogates, and F4 lowers it to stay
  // within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= s.size()) return 0;
    unsigned char d = b(i);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (d < l || d > h) return 0;
    cp = (cp << 6) | (d & 0x3F);
    // Counts the bytes accepted so far. For E2 82 41 the third byte fails with a prefix of 2, so
    // lossy_text writes one U+FFFD for E2 82 and goes on at the "A".
    valid_prefix = i + 1;
  }
  return len;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string lossy_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    char32_t cp;
    std::size_t prefix;
    std::size_t n = decode(bytes, cp, prefix);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // The prefix is at least 1, so the loop always moves forward.
      bytes.remove_prefix(prefix);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    char32_t cp;
    std::size_t prefix;
    std::size_t n = decode(bytes, cp, prefix);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string_view trim_start(std::string_view text) {
  while (!text.empty()) {
    char32_t cp;
    std::size_t prefix;
    std::size_t n = decode(text, cp, prefix);
    if (n == 0 || !is_white_space(cp)) break;
    text.remove_prefix(n);
  }
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    // Steps back over at most three continuation bytes to find where the last character starts.
    // For "a" followed by E2 80 83 (U+2003) it stops at E2 and the three bytes are removed
    // together.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::string_view tail = text.substr(start);
    char32_t cp;
    std::size_t prefix;
    // The character must fill the tail exactly. In "a" followed by a stray 80 the tail is two
    // bytes but decodes to a length of 1, so trimming stops.
    if (decode(tail, cp, prefix) != tail.size() || !is_white_space(cp)) break;
    text.remove_suffix(tail.size());
  }
  return text;
}

}  // namespace vkcm::extract
