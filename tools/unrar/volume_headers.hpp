#pragma once
// The block headers of one RAR volume (RAR 1.5 to 4.x, or RAR 5.0), read
// without touching member data: what the main header says of the volume,
// one record per file header, and the end-of-archive header. The reading
// only moves forward and stays inside the volume: every block must end
// after it starts and within the volume's size, so damaged or crafted
// sizes end the reading (with `problem`) in bounded time.
#include <array>
#include <deque>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace unrar {

class VolumeFile;

enum class Format { Rar4, Rar5 };

enum class MemberKind { File, Directory, Symlink, HardLink };

// What a member's unpacked data must match, as its last part's header
// gives it.
struct FileRecord {
  std::optional<std::uint64_t> size;  // unpacked size, when recorded
  std::optional<std::uint32_t> crc32;
  std::optional<std::array<unsigned char, 32>> blake2sp;
};

// One file header: one member, or one part of a member split over volumes.
struct FileHeader {
  std::string name;  // UTF-8 where the archive says so, '/' between components
  MemberKind kind = MemberKind::File;
  bool split_before = false;  // continues a member of the previous volume
  bool split_after = false;   // continues in the next volume
  bool solid = false;         // unpacking it needs the members before it
  std::uint64_t packed = 0;   // the data it has in this volume
  FileRecord record;          // a split_after part's CRC32 is its part's own
  std::optional<std::int64_t> mtime;  // seconds since 1970
  std::uint32_t mode = 0;             // file type and permission bits
  std::optional<std::string> target;  // a link's target, when the headers give it
};

struct VolumeHeaders {
  bool signature = false;  // a RAR signature was found at all
  Format format = Format::Rar5;
  bool is_volume = false;  // the main header says: one volume of a set
  bool solid = false;
  bool first_volume_flag = false;  // RAR 4: the main header says: the first volume
  // 0 for the first volume. RAR 5: from the main header; RAR 4: from the
  // end-of-archive header, where it carries one.
  std::optional<std::uint64_t> volume_number;
  bool end_found = false;
  std::uint64_t end_at = 0;   // where the end-of-archive header ends, when found
  bool more_volumes = false;  // the end-of-archive header says another volume follows
  bool encrypted_headers = false;
  std::deque<FileHeader> files;  // no reallocation: a volume may hold many thousand members
  // Why the headers end early (truncated or damaged); what was read before
  // that point is kept.
  std::optional<std::string> problem;
};

VolumeHeaders read_volume_headers(VolumeFile& file);

// The two formats' readers, from the position after the signature.
void read_rar5_headers(VolumeFile& file, std::uint64_t pos, VolumeHeaders& out);
void read_rar4_headers(VolumeFile& file, std::uint64_t pos, VolumeHeaders& out);

// A member's file type and permission bits from its host system's
// attributes: Unix mode bits, or else the read-only attribute.
std::uint32_t display_mode(bool unix_host, std::uint64_t attributes, MemberKind kind);

// "truncated or damaged" texts shared by both readers.
std::string past_end_problem(std::uint64_t block_at);
std::string damaged_problem(std::uint64_t block_at, const char* what);

}  // namespace unrar
