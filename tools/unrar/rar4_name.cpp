/*
 * Turns a name field into UTF-8 in two steps: decode_units() expands the compact form into 16-bit
 * units with the plain name's help, and utf16_to_utf8() converts those. rar4_name() picks the path
 * by the flag and the first zero byte, cuts the units at a zero unit, and falls back to the plain
 * name when no unit is left.
 */
#include "rar4_name.hpp"

#include <cstdint>
#include <vector>

namespace unrar {
namespace {

// Writes one code point in one to four bytes, six bits in each byte after the first: U+20AC
// becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf16_to_utf8(const std::vector<std::uint16_t>& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t u = units[i];
    // A pair makes one code point and uses up both units: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = U+1F600.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// The encoded Unicode name after the plain one (see the header).
std::vector<std::uint16_t> decode_units(std::string_view plain, std::string_view encoded) {
  std::vector<std::uint16_t> units;
  if (encoded.empty()) return units;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(encoded[i]); };
  const std::uint16_t high = static_cast<std::uint16_t>(byte(0) << 8);
  std::size_t pos = 1;
  unsigned flags = 0;
  int flag_bits = 0;
  while (pos < encoded.size()) {
    if (flag_bits == 0) {
      flags = byte(pos++);
      flag_bits = 8;
      // Back to the loop's test, which ensures that at least one operand byte is there for the
      // opcode read next.
      continue;
    }
    flag_bits -= 2;
    // flag_bits runs 6, 4, 2, 0, so a flag byte of 0x1B yields the opcodes 0, 1, 2, 3 in that
    // order.
    switch ((flags >> flag_bits) & 3) {
      case 0:
        units.push_back(byte(pos++));
        break;
      case 1:
        units.push_back(static_cast<std::uint16_t>(high | byte(pos++)));
        break;
      case 2:
        if (pos + 1 >= encoded.size()) return units;
        units.push_back(static_cast<std::uint16_t>(byte(pos) | (byte(pos + 1) << 8)));
        pos += 2;
        break;
      case 3: {
        unsigned length = byte(pos++);
        bool corrected = length & 0x80;
        unsigned correction = 0;
        if (corrected) {
          if (pos >= encoded.size()) return units;
          correction = byte(pos++);
        }
        for (unsigned n = (length & 0x7F) + 2; n > 0; --n) {
          if (units.size() >= plain.size()) return units;
          // The count of units so far is the position in the plain name, so units from the other
          // opcodes advance it as well.
          unsigned char c = static_cast<unsigned char>(plain[units.size()]);
          // With high 0x0400, a plain byte 0x41 and correction 0xF0, the sum 0x131 is cut to 0x31
          // and the unit is 0x0431.
          units.push_back(corrected ? static_cast<std::uint16_t>(high | ((c + correction) & 0xFF)) : c);
        }
        break;
      }
    }
  }
  return units;
}

}  // namespace

std::string rar4_name(std::string_view field, bool unicode_flag) {
  std::size_t zero = field.find('\0');
  // When there is no zero byte, zero is npos and substr takes the whole field.
  if (!unicode_flag) return std::string(field.substr(0, zero));
  if (zero == std::string_view::npos) return std::string(field);  // UTF-8
  std::string_view plain = field.substr(0, zero);
  std::vector<std::uint16_t> units = decode_units(plain, field.substr(zero + 1));
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (units[i] == 0) {
      units.resize(i);
      break;
    }
  }
  if (units.empty()) return std::string(plain);
  return utf16_to_utf8(units);
}

}  // namespace unrar
