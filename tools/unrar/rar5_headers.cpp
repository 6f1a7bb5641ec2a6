// The block headers of a RAR 5.0 volume.
#include <libdeflate.h>

#include <cstring>

#include "header_cursor.hpp"
#include "volume_file.hpp"
#include "volume_headers.hpp"

namespace unrar {
namespace {

constexpr std::uint64_t kMaxHeader = 2u << 20;  // the format's own limit

enum BlockType : std::uint64_t { kMain = 1, kFile = 2, kService = 3, kEncryption = 4, kEnd = 5 };

// Flags of every block.
constexpr std::uint64_t kHasExtra = 0x0001, kHasData = 0x0002, kSplitBefore = 0x0008, kSplitAfter = 0x0010;

constexpr std::int64_t kFiletimeTo1970 = 11644473600;  // seconds from 1601 to 1970

// The extra records of a file header that the listing and the checks use.
void read_file_extra(HeaderCursor extra, FileHeader& f) {
  // A damaged record area does not fail the header: reading stops and f keeps what was found until
  // then.
  while (!extra.bad && extra.left() > 0) {
    std::uint64_t size = extra.vint();
    if (extra.bad || size > extra.left()) return;
    // Each record gets its own cursor and the outer one moves on by the stated size, so an unknown
    // or short record cannot shift the start of the next.
    HeaderCursor rec(extra.p, extra.p + size);
    extra.p += size;
    std::uint64_t type = rec.vint();
    if (type == 2) {  // file hash
      // Only hash type 0 with all its 32 bytes is taken. vint() runs first, so left() counts the
      // bytes after the type.
      if (rec.vint() == 0 && rec.left() >= 32 && !rec.bad) {
        std::array<unsigned char, 32> h{};
        std::memcpy(h.data(), rec.p, 32);
        f.record.blake2sp = h;
      }
    } else if (type == 3) {  // file times
      std::uint64_t flags = rec.vint();
      if (!(flags & 0x0002)) continue;
      std::int64_t mtime;
      // The time is either 4 bytes of Unix seconds or 8 bytes counting 100 ns steps from 1601. For
      // the latter, 116444736000000000 / 10000000 - 11644473600 gives 0, the start of 1970.
      if (flags & 0x0001) {
        mtime = static_cast<std::int64_t>(rec.le(4));
      } else {
        mtime = static_cast<std::int64_t>(rec.le(8) / 10000000) - kFiletimeTo1970;
      }
      // le() answers 0 on a short record, which would pass for a real time. A good value replaces
      // the one from the header's own fields, which were read earlier.
      if (!rec.bad) f.mtime = mtime;
    } else if (type == 5) {  // file system redirection
      std::uint64_t kind = rec.vint();
      rec.vint();  // flags
      std::uint64_t length = rec.vint();
      std::string_view target = rec.bytes(length);
      if (rec.bad) continue;
      if (kind >= 1 && kind <= 3) {
        f.kind = MemberKind::Symlink;  // Unix or Windows symbolic link, or a junction
      } else if (kind == 4 || kind == 5) {
        f.kind = MemberKind::HardLink;  // a hard link, or a copy of an earlier member
      } else {
        continue;
      }
      f.target = std::string(target);
    }
  }
}

// A file header's own fields, after the common ones; false when damaged.
bool read_file_header(HeaderCursor c, std::uint64_t flags, std::uint64_t extra_size, std::uint64_t data_size,
                      FileHeader& f) {
  // The extra area is the last extra_size bytes of the header. The caller has checked that
  // extra_size fits in what c has left, so this pointer stays inside the block.
  const unsigned char* extra_at = c.end - extra_size;
  std::uint64_t file_flags = c.vint();
  std::uint64_t size = c.vint();
  std::uint64_t attributes = c.vint();
  if (file_flags & 0x0002) f.mtime = static_cast<std::int64_t>(c.le(4));
  if (file_flags & 0x0004) f.record.crc32 = static_cast<std::uint32_t>(c.le(4));
  std::uint64_t compression = c.vint();
  std::uint64_t host = c.vint();
  std::uint64_t name_size = c.vint();
  f.name = std::string(c.bytes(name_size));
  // c runs to the end of the whole header, so fields that spill into the extra area do not set
  // bad; the pointer comparison catches them.
  if (c.bad || c.p > extra_at) return false;
  // With flag 0x0008 the unpacked size is unknown, and record.size is left unset.
  if (!(file_flags & 0x0008)) f.record.size = size;
  f.kind = (file_flags & 0x0001) ? MemberKind::Directory : MemberKind::File;
  f.split_before = flags & kSplitBefore;
  f.split_after = flags & kSplitAfter;
  f.solid = compression & 0x0040;
  f.packed = data_size;
  read_file_extra(HeaderCursor(extra_at, c.end), f);
  // Comes after the extra records, as a redirection record may have changed f.kind.
  f.mode = display_mode(host == 1, attributes, f.kind);
  return true;
}

}  // namespace

// Walks the blocks from pos until the end-of-archive header, an encryption header or a problem.
// Files found before a problem stay in out.files.
void read_rar5_headers(VolumeFile& file, std::uint64_t pos, VolumeHeaders& out) {
  const std::uint64_t size = file.size();
  bool first = true;
  while (pos < size) {
    // Header CRC32 (4 bytes), header size (a vint of up to 3 bytes), then
    // the header itself.
    std::string size_bytes = file.read_some(pos + 4, 3);
    if (size_bytes.empty()) {
      out.problem = past_end_problem(pos);
      return;
    }
    HeaderCursor sc(size_bytes);
    // Bytes 85 01 give 5 + (1 << 7) = 133 with size_length 2. A third byte that still has its 0x80
    // bit set runs the cursor out and sets bad.
    std::uint64_t header_size = sc.vint();
    if (sc.bad || header_size == 0 || header_size > kMaxHeader) {
      out.problem = size - pos < 4 + size_bytes.size() ? past_end_problem(pos) : damaged_problem(pos, "bad header size");
      return;
    }
    const std::uint64_t size_length = static_cast<std::uint64_t>(sc.p - reinterpret_cast<const unsigned char*>(size_bytes.data()));
    const std::uint64_t body_at = pos + 4 + size_length;
    // body_at is compared first so that the subtraction cannot wrap around.
    if (body_at > size || header_size > size - body_at) {
      out.problem = past_end_problem(pos);
      return;
    }
    std::string block(4 + size_length + header_size, '\0');
    if (!file.read(pos, block.data(), block.size())) {
      out.problem = past_end_problem(pos);
      return;
    }
    std::uint32_t stored_crc = 0;
    for (int i = 0; i < 4; ++i) stored_crc |= std::uint32_t(static_cast<unsigned char>(block[i])) << (8 * i);
    // The checksum covers the size field and the header but not its own 4 bytes: a one-byte size
    // of 20 makes a block of 25 bytes, of which 21 are hashed.
    if (libdeflate_crc32(0, block.data() + 4, block.size() - 4) != stored_crc) {
      out.problem = damaged_problem(pos, "header checksum mismatch");
      return;
    }
    HeaderCursor c(std::string_view(block).substr(4 + size_length));
    std::uint64_t type = c.vint();
    std::uint64_t flags = c.vint();
    std::uint64_t extra_size = (flags & kHasExtra) ? c.vint() : 0;
    std::uint64_t data_size = (flags & kHasData) ? c.vint() : 0;
    // Tested after both sizes are read, so left() is what remains for the type's own fields and
    // the extra area; read_file_header() relies on this.
    if (c.bad || extra_size > c.left()) {
      out.problem = damaged_problem(pos, "bad header fields");
      return;
    }
    const std::uint64_t data_at = body_at + header_size;
    // data_at is at most size after the checks above, so this cannot wrap, and a huge data_size is
    // refused before it is added to a position.
    if (data_size > size - data_at) {
      out.problem = past_end_problem(pos);
      return;
    }
    if (first && type != kMain && type != kEncryption) {
      out.problem = damaged_problem(pos, "no main archive header");
      return;
    }
    first = false;
    // The headers after this block are encrypted, so the walk ends here with no problem set.
    if (type == kEncryption) {
      out.encrypted_headers = true;
      return;
    }
    if (type == kMain) {
      std::uint64_t archive_flags = c.vint();
      out.is_volume = archive_flags & 0x0001;
      out.solid = archive_flags & 0x0004;
      // The number is stored only when its flag is set; without it the volume counts as number 0.
      out.volume_number = (archive_flags & 0x0002) ? c.vint() : 0;
      if (c.bad) {
        out.problem = damaged_problem(pos, "bad main archive header");
        return;
      }
    } else if (type == kFile) {
      FileHeader f;
      // c is passed by value, so the call leaves this cursor where it was; the next block's
      // position comes from the sizes alone.
      if (!read_file_header(c, flags, extra_size, data_size, f)) {
        out.problem = damaged_problem(pos, "bad file header");
        return;
      }
      out.files.push_back(std::move(f));
    } else if (type == kEnd) {
      std::uint64_t end_flags = c.vint();
      out.end_found = true;
      // Just past the end block and any data it has.
      out.end_at = data_at + data_size;
      out.more_volumes = end_flags & 0x0001;
      return;
    }
    // Service headers (comments, recovery records) and unknown blocks are
    // passed over with their data.
    pos = data_at + data_size;
  }
  // Reached when the blocks end exactly at the file's end, or when pos started there; a block cut
  // short has already returned above.
  out.problem = "truncated (the volume ends without its end-of-archive header)";
}

}  // namespace unrar
