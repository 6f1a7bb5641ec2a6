#pragma once
// A cursor over the bytes of one block header. Reading past the end sets
// `bad` and answers 0; the caller looks at `bad` once a header is read.
#include <cstdint>
#include <string_view>

namespace unrar {

struct HeaderCursor {
  const unsigned char* p;
  const unsigned char* end;
  bool bad = false;

  explicit HeaderCursor(std::string_view bytes)
      : p(reinterpret_cast<const unsigned char*>(bytes.data())), end(p + bytes.size()) {}
  HeaderCursor(const unsigned char* from, const unsigned char* to) : p(from), end(to) {}

  std::uint64_t left() const { return static_cast<std::uint64_t>(end - p); }

  // RAR 5.0's variable-length integer: 7 bits a byte, low bits first.
  std::uint64_t vint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p >= end) break;
      unsigned char b = *p++;
      v |= std::uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
    bad = true;
    return 0;
  }
  // A little-endian integer of `bytes` bytes.
  std::uint64_t le(int bytes) {
    if (left() < static_cast<std::uint64_t>(bytes)) {
      bad = true;
      p = end;
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t(p[i]) << (8 * i);
    p += bytes;
    return v;
  }
  std::string_view bytes(std::uint64_t n) {
    if (left() < n) {
      bad = true;
      p = end;
      return {};
    }
    std::string_view s(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    p += n;
    return s;
  }
  void skip(std::uint64_t n) { bytes(n); }
};

}  // namespace unrar
