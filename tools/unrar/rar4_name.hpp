#pragma once
// The name field of a RAR 4 file header as UTF-8.
//
// Without the header's Unicode flag the field is the plain name, in the
// archiving system's own 8-bit code page; it is answered as it is. With
// the flag, a field without a zero byte is UTF-8 already; otherwise the
// plain name is followed by a zero byte and the Unicode name in a compact
// encoding of 16-bit units: a first byte gives the high byte shared by
// most characters, then each flag byte holds four 2-bit opcodes (highest
// bits first), each taking its operands from the bytes after it:
//   0: one byte, the unit's low byte (high byte 0);
//   1: one byte, the low byte under the shared high byte;
//   2: two bytes, the whole unit (low byte first);
//   3: a length byte L: without its 0x80 bit, L + 2 units are the plain
//      name's bytes at the same positions; with it, a correction byte C
//      follows and (L & 0x7F) + 2 units are the plain name's bytes plus C
//      (modulo 256) under the shared high byte.
// The units are UTF-16; the result is UTF-8, a lone surrogate becoming
// U+FFFD. A name whose encoded part ends early keeps what was decoded.
#include <string>
#include <string_view>

namespace unrar {

std::string rar4_name(std::string_view field, bool unicode_flag);

}  // namespace unrar
