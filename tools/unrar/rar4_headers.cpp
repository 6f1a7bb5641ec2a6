// The block headers of a RAR 1.5 to 4.x volume.
#include <libdeflate.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "header_cursor.hpp"
#include "rar4_name.hpp"
#include "volume_file.hpp"
#include "volume_headers.hpp"

namespace unrar {
namespace {

enum BlockType { kMain = 0x73, kFile = 0x74, kService = 0x7A, kEnd = 0x7B };

// Flags of every block: ADD_SIZE (the data after the header) is present.
constexpr unsigned kLongBlock = 0x8000;
// Main header flags.
constexpr unsigned kVolume = 0x0001, kSolid = 0x0008, kEncryptedHeaders = 0x0080, kFirstVolume = 0x0100,
                   kEncryptVersion = 0x0200;
// File header flags.
constexpr unsigned kSplitBefore = 0x0001, kSplitAfter = 0x0002, kSolidFile = 0x0010, kDirectory = 0x00E0,
                   kLarge = 0x0100, kUnicode = 0x0200, kSalt = 0x0400, kExtTime = 0x1000;
// End-of-archive flags.
constexpr unsigned kNextVolume = 0x0001, kDataCrc = 0x0002, kVolumeNumber = 0x0008;

constexpr std::uint64_t kStoredLinkLimit = 4096;  // a stored link target is read up to this size

bool unix_host(std::uint64_t host) { return host == 3; }
bool dos_host(std::uint64_t host) { return host <= 2; }  // MS-DOS, OS/2, Windows

// A DOS date and time (local time of the archiving system), as the
// running system's local time.
std::int64_t dos_time(std::uint32_t t) {
  std::tm tm{};
  tm.tm_year = static_cast<int>((t >> 25) & 0x7F) + 80;
  tm.tm_mon = static_cast<int>((t >> 21) & 0x0F) - 1;
  tm.tm_mday = static_cast<int>((t >> 16) & 0x1F);
  tm.tm_hour = static_cast<int>((t >> 11) & 0x1F);
  tm.tm_min = static_cast<int>((t >> 5) & 0x3F);
  tm.tm_sec = static_cast<int>((t & 0x1F) * 2);
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

// The header checksum: the low 16 bits of the CRC32 of the header from
// after its checksum field to `end` (the end of the fields it covers).
bool header_crc_ok(const std::string& header, std::size_t end) {
  std::uint32_t stored = static_cast<unsigned char>(header[0]) | (static_cast<unsigned char>(header[1]) << 8);
  return (libdeflate_crc32(0, header.data() + 2, end - 2) & 0xFFFF) == stored;
}

// A file header's fields (`c` after the common 7 bytes, left after the
// last of them: an old-style comment after them is not covered by the
// header checksum); false when damaged.
bool read_file_header(HeaderCursor& c, unsigned flags, FileHeader& f, std::uint64_t& packed, bool& stored) {
  packed = c.le(4);
  std::uint64_t size = c.le(4);
  std::uint64_t host = c.le(1);
  f.record.crc32 = static_cast<std::uint32_t>(c.le(4));
  std::uint32_t time = static_cast<std::uint32_t>(c.le(4));
  c.le(1);  // version needed
  stored = c.le(1) == 0x30;
  std::uint64_t name_size = c.le(2);
  std::uint64_t attributes = c.le(4);
  if (flags & kLarge) {
    packed |= c.le(4) << 32;
    size |= c.le(4) << 32;
  }
  std::string_view name = c.bytes(name_size);
  if (flags & kSalt) c.skip(8);
  std::int64_t mtime = dos_time(time);
  if (flags & kExtTime) {
    // Four groups of 4 flag bits (modification, creation, access and
    // archiving time): 0x8 present, 0x4 one second more, 0x3 the count of
    // sub-second bytes; each time but the first carries its DOS time.
    unsigned ext = static_cast<unsigned>(c.le(2));
    for (int i = 0; i < 4; ++i) {
      unsigned m = ext >> (12 - 4 * i);
      if (!(m & 0x8)) continue;
      if (i == 0 && (m & 0x4)) mtime += 1;
      if (i > 0) c.skip(4);
      c.skip(m & 0x3);
    }
  }
  if (c.bad) return false;
  f.name = rar4_name(name, flags & kUnicode);
  // A backslash separates components whatever system wrote the archive:
  // libarchive writes the member that way, and the listing names it as
  // it is written.
  std::replace(f.name.begin(), f.name.end(), '\\', '/');
  bool directory = (flags & kDirectory) == kDirectory || (unix_host(host) && S_ISDIR(attributes)) ||
                   (dos_host(host) && (attributes & 0x10));
  f.kind = directory ? MemberKind::Directory
           : unix_host(host) && S_ISLNK(attributes) ? MemberKind::Symlink
                                                    : MemberKind::File;
  f.split_before = flags & kSplitBefore;
  f.split_after = flags & kSplitAfter;
  f.solid = flags & kSolidFile;
  f.packed = packed;
  f.record.size = size;
  f.mtime = mtime;
  f.mode = display_mode(unix_host(host), attributes, f.kind);
  return true;
}

}  // namespace

void read_rar4_headers(VolumeFile& file, std::uint64_t pos, VolumeHeaders& out) {
  const std::uint64_t size = file.size();
  bool first = true;
  // Old archives may end without an end-of-archive block.
  while (pos < size) {
    unsigned char head[7];
    if (!file.read(pos, head, sizeof head)) {
      out.problem = past_end_problem(pos);
      return;
    }
    const unsigned type = head[2];
    const unsigned flags = head[3] | (head[4] << 8);
    const std::uint64_t header_size = head[5] | (head[6] << 8);
    if (header_size < 7) {
      out.problem = damaged_problem(pos, "bad header size");
      return;
    }
    if (header_size > size - pos) {
      out.problem = past_end_problem(pos);
      return;
    }
    std::string header(header_size, '\0');
    if (!file.read(pos, header.data(), header.size())) {
      out.problem = past_end_problem(pos);
      return;
    }
    if (first && type != kMain) {
      out.problem = damaged_problem(pos, "no main archive header");
      return;
    }
    first = false;
    // The checksums of the blocks this reader relies on: a main header's
    // covers its fixed fields (an old archive's comment may follow them),
    // a file header's its fields up to the extended times, a service or
    // end-of-archive header's the whole header.
    auto crc_ok = [&](std::size_t end) { return end <= header.size() && header_crc_ok(header, end); };
    HeaderCursor c(std::string_view(header).substr(7));
    std::uint64_t data_size = 0;
    if (type == kFile || type == kService) {
      FileHeader f;
      bool stored = false;
      if (!read_file_header(c, flags, f, data_size, stored)) {
        out.problem = damaged_problem(pos, "bad file header");
        return;
      }
      const std::size_t fields_end = static_cast<std::size_t>(c.p - reinterpret_cast<const unsigned char*>(header.data()));
      if (!crc_ok(type == kFile ? fields_end : header.size())) {
        out.problem = damaged_problem(pos, "header checksum mismatch");
        return;
      }
      if (data_size > size - pos - header_size) {
        out.problem = past_end_problem(pos);
        return;
      }
      if (type == kFile) {
        // A link's target is its data: read when stored whole in this volume.
        if (f.kind == MemberKind::Symlink && stored && !f.split_before && !f.split_after &&
            data_size <= kStoredLinkLimit) {
          f.target = file.read_some(pos + header_size, static_cast<std::size_t>(data_size));
        }
        out.files.push_back(std::move(f));
      }
    } else if (type == kMain) {
      if (!crc_ok(7 + 6 + ((flags & kEncryptVersion) ? 1 : 0))) {
        out.problem = damaged_problem(pos, "header checksum mismatch");
        return;
      }
      out.is_volume = flags & kVolume;
      out.solid = flags & kSolid;
      out.first_volume_flag = flags & kFirstVolume;
      if (flags & kEncryptedHeaders) {
        out.encrypted_headers = true;
        return;
      }
    } else if (type == kEnd) {
      if (!crc_ok(header.size())) {
        out.problem = damaged_problem(pos, "header checksum mismatch");
        return;
      }
      out.end_found = true;
      out.end_at = pos + header_size;
      out.more_volumes = flags & kNextVolume;
      if (flags & kDataCrc) c.skip(4);
      if (flags & kVolumeNumber) {
        std::uint64_t number = c.le(2);
        if (!c.bad) out.volume_number = number;
      }
      return;
    } else if (flags & kLongBlock) {
      data_size = c.le(4);
      if (c.bad) {
        out.problem = damaged_problem(pos, "bad header size");
        return;
      }
    }
    if (data_size > size - pos - header_size) {
      out.problem = past_end_problem(pos);
      return;
    }
    pos += header_size + data_size;
  }
}

}  // namespace unrar
