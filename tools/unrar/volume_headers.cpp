/*
 * Finds the RAR signature in a volume, picks the reader for its format and hands it the position
 * just after the signature. Without a signature the result keeps its defaults. The mode and
 * problem helpers serve both readers.
 */
#include "volume_headers.hpp"

#include <sys/stat.h>

#include "volume_file.hpp"

namespace unrar {

namespace {
constexpr std::size_t kSfxSearch = 1 << 20;  // self-extracting stubs come first
}

std::uint32_t display_mode(bool unix_host, std::uint64_t attributes, MemberKind kind) {
  std::uint32_t mode;
  if (unix_host) {
    // Drops the host's own type bits, because the type added below comes from the member's kind:
    // 0100755 becomes 0755 here.
    mode = static_cast<std::uint32_t>(attributes & 07777);
  } else {
    mode = kind == MemberKind::Directory ? 0755 : (attributes & 0x1) ? 0444 : 0644;
  }
  switch (kind) {
    case MemberKind::Directory: return mode | S_IFDIR;
    case MemberKind::Symlink: return (unix_host ? mode : 0777) | S_IFLNK;
    default: return mode | S_IFREG;
  }
}

std::string past_end_problem(std::uint64_t block_at) {
  return "truncated or damaged (the block at offset " + std::to_string(block_at) +
         " runs past the end of the volume)";
}

std::string damaged_problem(std::uint64_t block_at, const char* what) {
  return "damaged headers (the block at offset " + std::to_string(block_at) + ": " + what + ")";
}

VolumeHeaders read_volume_headers(VolumeFile& file) {
  VolumeHeaders out;
  // The signature starts the volume, or follows a self-extracting stub (a
  // Windows or ELF executable).
  std::string start = file.read_some(0, 8);
  // The ELF literal is split because the E would otherwise be read as part of the hex escape.
  bool executable = start.starts_with("MZ") || start.starts_with("\x7f" "ELF");
  if (executable) start = file.read_some(0, kSfxSearch);
  // The lengths are explicit because both signatures contain a zero byte, which would otherwise
  // end the string early.
  static const std::string rar5("Rar!\x1a\x07\x01\x00", 8), rar4("Rar!\x1a\x07\x00", 7);
  std::size_t at5 = start.find(rar5), at4 = start.find(rar4);
  if (!executable) {
    if (at5 != 0) at5 = std::string::npos;
    if (at4 != 0) at4 = std::string::npos;
  }
  // After a stub both signatures may turn up; the one nearer the start decides the format.
  if (at5 != std::string::npos && (at4 == std::string::npos || at5 < at4)) {
    out.signature = true;
    out.format = Format::Rar5;
    read_rar5_headers(file, at5 + rar5.size(), out);
  } else if (at4 != std::string::npos) {
    out.signature = true;
    out.format = Format::Rar4;
    read_rar4_headers(file, at4 + rar4.size(), out);
  }
  return out;
}

}  // namespace unrar
