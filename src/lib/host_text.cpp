/*
 * Trims, validates and escapes text, partly byte by byte and partly through GLib's UTF-8
 * functions. The trimming functions return views into the caller's bytes, which must outlive the
 * result. The lossy conversion is the base for path and notification text, as GLib's markup
 * escaping expects valid UTF-8. Validation and conversion split their input at NUL bytes and treat
 * the parts one by one.
 */
#include "lib/host_text.hpp"

#include "lib/glib_handles.hpp"

#include <glib.h>

#include <cstdio>
#include <memory>

namespace vkcm {

namespace {

// The code points with the Unicode White_Space property.
bool is_white_space(gunichar c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020:
    case 0x0085: case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The valid UTF-8 character at `text`'s start and its length, or length 0.
std::size_t white_space_prefix_length(std::string_view text) {
  gunichar c = g_utf8_get_char_validated(text.data(), static_cast<gssize>(text.size()));
  // GLib answers -1 for an invalid and -2 for an incomplete sequence; both count as no white
  // space, which ends the trimming.
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !is_white_space(c)) return 0;
  return static_cast<std::size_t>(g_utf8_skip[static_cast<unsigned char>(text[0])]);
}

// The length of a white-space character that ends `text`, or 0.
std::size_t white_space_suffix_length(std::string_view text) {
  // A UTF-8 character is at most four bytes; try each possible start.
  for (std::size_t len = 1; len <= 4 && len <= text.size(); ++len) {
    // U+3000 is E3 80 80: lengths 1 and 2 start at continuation bytes, length 3 starts at E3,
    // whose sequence length is 3, so 3 is returned.
    std::string_view tail = text.substr(text.size() - len);
    unsigned char lead = static_cast<unsigned char>(tail[0]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // A lead byte whose sequence length differs from the bytes left is broken UTF-8: "a" followed
    // by a stray 0x80 gives 1 against 2, and trimming stops.
    if (static_cast<std::size_t>(g_utf8_skip[lead]) != len) return 0;
    return white_space_prefix_length(tail) == len ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_start_whitespace(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = white_space_prefix_length(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  return text;
}

std::string_view trim_end_whitespace(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = white_space_suffix_length(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

std::string_view trim_whitespace(std::string_view text) { return trim_end_whitespace(trim_start_whitespace(text)); }

bool is_utf8(std::string_view bytes) {
  // GLib stops at a NUL byte; U+0000 is valid, so check the parts between.
  for (std::size_t start = 0;;) {
    std::size_t nul = bytes.find('\0', start);
    std::string_view part = bytes.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start);
    if (!g_utf8_validate_len(part.data(), part.size(), nullptr)) return false;
    if (nul == std::string_view::npos) return true;
    // May equal the size when the text ends in a NUL; substr then gives an empty part, which is
    // valid.
    start = nul + 1;
  }
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (std::size_t start = 0;;) {
    std::size_t nul = bytes.find('\0', start);
    std::string_view part = bytes.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start);
    GText valid(g_utf8_make_valid(part.data(), static_cast<gssize>(part.size())));
    if (valid) out += valid.get();
    if (nul == std::string_view::npos) return out;
    // Puts back the NUL that separated the two parts.
    out += '\0';
    start = nul + 1;
  }
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string os_error_text(int err) {
  return std::string(g_strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string escape_controls(std::string_view text, bool keep_tab_lf_cr) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto hex = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Must come before the C0 test, which would write a tab as \x09.
    if (keep_tab_lf_cr && (c == '\t' || c == '\n' || c == '\r')) {
      out += c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      hex(c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+00BF are C2 plus a byte equal to the code point, so C2 9B becomes \x9b while C2
      // A9 stays as it is. The increment skips the second byte.
      hex(static_cast<unsigned char>(text[++i]));  // a C1 control, as its code point
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void print_stderr_line(std::string_view text) {
  std::string line = escape_controls(text);
  // Added after the escaping, which would otherwise write it as \x0a.
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string notification_body_text(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  GText escaped(g_markup_escape_text(valid.c_str(), static_cast<gssize>(valid.size())));
  return escaped ? std::string(escaped.get()) : std::string();
}

}  // namespace vkcm
