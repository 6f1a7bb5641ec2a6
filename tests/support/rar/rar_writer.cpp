/*
 * Builds RAR archives whose members are stored uncompressed. write_rar goes through the entries,
 * works out their checksums, has entry_header build a header as a string, and passes header and
 * content to a VolumeWriter, which owns the open file and counts the content space left in it.
 * That count decides where a file is cut and the next volume begins. A block's start is marked
 * before its header is written, and finish comes last. Content may be read several times, for
 * checksums, hash and output, so a generator must give the same bytes for the same offset.
 */
#include "rar_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>

#include "blake2sp.hpp"

namespace vkcm::test::rar {
namespace {

constexpr std::uint32_t kMtime = 1700000000;  // 2023-11-14 22:13:20 UTC
// The same instant as kMtime in DOS form: years count from 1980 and seconds go in steps of two, so
// 10 stands for 20 seconds.
constexpr std::uint32_t kDosTime = ((2023 - 1980) << 25) | (11 << 21) | (14 << 16) | (22 << 11) | (13 << 5) | 10;
constexpr std::size_t kBuffer = 1 << 20;

// Low byte first: 0x1234 in two bytes gives 34 12. Higher bytes that do not fit are dropped
// silently, so callers check the range where it matters; `bytes` may be at most 8.
void put_le(std::string& s, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Seven bits a byte, lowest first, with the top bit set while more follow: 300 gives AC 02. The
// test comes after the push so that zero still gives one byte.
void put_vint(std::string& s, std::uint64_t v) {
  do {
    unsigned char b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    s.push_back(static_cast<char>(b));
  } while (v);
}

// Continues a running checksum. zlib takes the length as a uInt, so a longer piece is fed in steps
// of 1 GiB.
std::uint32_t crc_of(std::uint32_t crc, const char* p, std::size_t n) {
  while (n > 0) {
    uInt step = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    crc = static_cast<std::uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(p), step));
    p += step;
    n -= step;
  }
  return crc;
}

}  // namespace

std::string rar5_vint(std::uint64_t v) {
  std::string s;
  put_vint(s, v);
  return s;
}

std::string rar_le(std::uint64_t v, int bytes) {
  std::string s;
  put_le(s, v, bytes);
  return s;
}

// The flag for an extra area is set here, but the one for a data area (0x0002) is the caller's:
// without it data_size is ignored. The data itself is not part of the result and has to be written
// straight after it.
std::string rar5_block(std::uint64_t type, std::uint64_t flags, const std::string& extra, std::uint64_t data_size,
                       const std::string& specific) {
  std::string h;
  if (!extra.empty()) flags |= 0x0001;
  put_vint(h, type);
  put_vint(h, flags);
  if (!extra.empty()) put_vint(h, extra.size());
  if (flags & 0x0002) put_vint(h, data_size);
  h += specific;
  h += extra;
  // The size counts from the type to the end of the extra area, while the checksum also covers the
  // size field itself. A type of 5, no flags and one zero byte of fields give 05 00 00, preceded
  // by the size 03.
  std::string size;
  put_vint(size, h.size());
  std::string body = size + h;
  std::string out;
  put_le(out, crc_of(static_cast<std::uint32_t>(::crc32(0, nullptr, 0)), body.data(), body.size()), 4);
  return out + body;
}

std::string rar4_block(int type, std::uint16_t flags, const std::string& fields) {
  std::string after;  // from HEAD_TYPE to the end of the header
  after.push_back(static_cast<char>(type));
  put_le(after, flags, 2);
  // The size covers the whole header: 2 bytes of checksum, 1 of type, 2 of flags and 2 for the
  // size itself make the 7.
  put_le(after, 7 + fields.size(), 2);
  after += fields;
  std::string out;
  // RAR4 keeps just the low 16 bits of the CRC32, taken over everything after the checksum field.
  put_le(out, crc_of(static_cast<std::uint32_t>(::crc32(0, nullptr, 0)), after.data(), after.size()) & 0xFFFF, 2);
  return out + after;
}

namespace {

// Reads a range of an entry's content in pieces.
void for_each_piece(const Entry& e, std::uint64_t offset, std::uint64_t len,
                    const std::function<void(const char*, std::size_t)>& fn) {
  // Content held in memory is passed on in one call without a copy, even when len is 0. The range
  // must lie within the data, as nothing checks it here.
  if (!e.content) {
    fn(e.data.data() + offset, static_cast<std::size_t>(len));
    return;
  }
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(len, kBuffer)));
  while (len > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, buf.size()));
    e.content(offset, buf.data(), n);
    fn(buf.data(), n);
    offset += n;
    len -= n;
  }
}

std::uint32_t content_crc(const Entry& e, std::uint64_t offset, std::uint64_t len) {
  std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0, nullptr, 0));
  for_each_piece(e, offset, len, [&](const char* p, std::size_t n) { crc = crc_of(crc, p, n); });
  return crc;
}

// Closes the file when an exception unwinds the writer. The result of fclose is lost here, which
// is why close() handles the normal path.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Holds one open volume at a time. paths_ includes the current volume, so its size is that
// volume's number counted from 1. After finish the file is closed and nothing more may be written.
class VolumeWriter {
 public:
  VolumeWriter(std::filesystem::path folder, std::string base, const Options& options)
      : folder_(std::move(folder)), base_(std::move(base)), options_(options) {
    // Cleared first, because open_next grows the list to the number of volumes and would keep
    // offsets from an earlier archive.
    if (options_.block_starts) options_.block_starts->clear();
    open_next();
  }

  void write(const std::string& bytes) { write_raw(bytes.data(), bytes.size()); }
  void write_raw(const char* p, std::size_t n) {
    if (n && std::fwrite(p, 1, n, file_.get()) != n) throw std::runtime_error("cannot write " + path_.string());
    offset_ += n;
  }
  // A block starts here (Options::block_starts).
  void mark_block() {
    if (options_.block_starts) (*options_.block_starts)[paths_.size() - 1].push_back(offset_);
  }
  void write_content(const Entry& e, std::uint64_t offset, std::uint64_t len) {
    for_each_piece(e, offset, len, [&](const char* p, std::size_t n) { write_raw(p, n); });
    // A part can be larger than the space left, as with a whole member bigger than a volume, so
    // the count stops at 0 instead of wrapping around.
    space_ = len > space_ ? 0 : space_ - len;
  }
  std::uint64_t space() const { return space_; }
  bool split() const { return options_.volume_size > 0; }
  // Whether the current volume holds member data already.
  bool holds_data() const { return space_ < options_.volume_size; }

  // The end block is marked as well, which makes its offset the last one in the volume's list.
  void next_volume() {
    mark_block();
    write(end_block(true));
    close();
    open_next();
  }

  std::vector<std::filesystem::path> finish() {
    mark_block();
    write(end_block(false));
    close();
    // The width of the numbers is known only now, so the files are renamed at the end: with 12
    // volumes part1 becomes part01. The new names cannot hit a volume still to be renamed, because
    // those have no leading zeros.
    if (split() && paths_.size() >= 10) {
      std::size_t width = std::to_string(paths_.size()).size();
      for (std::size_t i = 0; i < paths_.size(); ++i) {
        std::string num = std::to_string(i + 1);
        num.insert(0, width - num.size(), '0');
        auto padded = folder_ / (base_ + ".part" + num + ".rar");
        std::filesystem::rename(paths_[i], padded);
        paths_[i] = padded;
      }
    }
    return paths_;
  }

 private:
  void open_next() {
    std::size_t index = paths_.size();
    path_ = split() ? folder_ / (base_ + ".part" + std::to_string(index + 1) + ".rar") : folder_ / (base_ + ".rar");
    file_.reset(std::fopen(path_.c_str(), "wb"));
    if (!file_) throw std::runtime_error("cannot create " + path_.string());
    paths_.push_back(path_);
    offset_ = 0;
    if (options_.block_starts) options_.block_starts->resize(paths_.size());
    // Counts content bytes alone, so a volume file grows larger than volume_size by its headers.
    // Without splitting the limit is out of reach.
    space_ = split() ? options_.volume_size : UINT64_MAX;
    if (options_.format == Format::Rar5) {
      // The length is given because the signature ends in a zero byte, which a plain literal would
      // lose.
      write(std::string("Rar!\x1a\x07\x01\x00", 8));
      std::string main;
      std::uint64_t arc_flags = 0;
      if (split()) arc_flags |= 0x0001;
      if (index > 0) arc_flags |= 0x0002;  // the volume number follows (none for the first)
      if (options_.solid) arc_flags |= 0x0004;
      put_vint(main, arc_flags);
      if (index > 0) put_vint(main, index);
      write(rar5_block(1, 0, "", 0, main));
    } else {
      write(std::string("Rar!\x1a\x07\x00", 7));
      std::uint16_t flags = 0;
      // A volume, new numbering (name.partN.rar), the first volume.
      if (split()) flags |= 0x0001 | 0x0010 | (index == 0 ? 0x0100 : 0);
      if (options_.solid) flags |= 0x0008;
      std::string fields;
      put_le(fields, 0, 2);
      put_le(fields, 0, 4);
      write(rar4_block(0x73, flags, fields));
    }
  }

  // The end-of-archive block: whether another volume follows, and (RAR4
  // volumes) the volume's number, counted from 0.
  std::string end_block(bool more) const {
    if (options_.format == Format::Rar5) {
      std::string s;
      put_vint(s, more ? 0x0001 : 0);
      return rar5_block(5, 0, "", 0, s);
    }
    std::string fields;
    std::uint16_t flags = more ? 0x0001 : 0;
    if (split()) {
      flags |= 0x0008;
      put_le(fields, paths_.size() - 1, 2);
    }
    return rar4_block(0x7B, flags, fields);
  }

  void close() {
    // The pointer is released before fclose, so that the deleter cannot close it a second time.
    // Buffered bytes may reach the disk only here, so a full disk can first show up as a failure
    // of this call.
    if (file_ && std::fclose(file_.release()) != 0) throw std::runtime_error("cannot write " + path_.string());
  }

  std::filesystem::path folder_;
  std::string base_;
  Options options_;
  std::unique_ptr<std::FILE, FileCloser> file_;
  std::filesystem::path path_;
  std::vector<std::filesystem::path> paths_;
  std::uint64_t space_ = 0;
  std::uint64_t offset_ = 0;  // in the current volume
};

std::string content_blake2sp(const Entry& e) {
  unrar::Blake2sp h;
  for_each_piece(e, 0, e.content_size(),
                 [&](const char* p, std::size_t n) { h.update(reinterpret_cast<const unsigned char*>(p), n); });
  auto d = h.finish();
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// UTF-8 to UTF-16 units (the fixtures' names are valid UTF-8).
std::vector<std::uint16_t> utf16_units(const std::string& utf8) {
  std::vector<std::uint16_t> units;
  for (std::size_t i = 0; i < utf8.size();) {
    auto b = static_cast<unsigned char>(utf8[i]);
    // The lead byte tells how many bytes follow, and the mask keeps its payload bits: 0x1F, 0x0F
    // or 0x07 for one, two or three. C3 BC gives 3, then (3 << 6) | 0x3C = 0xFC.
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    std::uint32_t cp = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += 1 + extra;
    // Beyond 16 bits the code point becomes a surrogate pair: U+1F600 leaves 0xF600, whose upper
    // and lower ten bits give D83D and DE00.
    if (cp >= 0x10000) {
      units.push_back(static_cast<std::uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  return units;
}

// The RAR4 name field for a name beyond ASCII: a plain name (one byte a
// UTF-16 unit: ASCII as itself, any other unit's low byte plus 0x80), a
// zero byte, then the encoded Unicode name: the most common high byte,
// then groups of four 2-bit opcodes (a flag byte, highest bits first)
// with their operands: 0 a unit below 0x100, 1 a low byte under the
// common high byte, 2 a whole unit, 3 a run of 2 to 129 units taken from
// the plain name (ASCII as it is; with a correction byte, 0x80 added
// under the common high byte).
std::string rar4_encoded_name(const std::string& utf8) {
  std::vector<std::uint16_t> units = utf16_units(utf8);
  std::map<int, int> highs;
  for (auto u : units)
    if (u >> 8) ++highs[u >> 8];
  // Stays 0 when no unit is above 0xFF, which switches off the shared runs below. On a tie the
  // lowest high byte wins, since the map is sorted and a later one must have a larger count.
  int high = 0;
  for (const auto& [h, count] : highs)
    if (!high || count > highs[high]) high = h;
  std::string plain;
  // One byte a unit keeps both names in step, as a run copies from the same position in the plain
  // name. U+0416 becomes 0x96, and adding the correction 0x80 modulo 256 gives back 0x16.
  for (auto u : units) plain.push_back(static_cast<char>(u < 0x80 ? u : ((u & 0xFF) + 0x80) & 0xFF));
  std::vector<std::pair<int, std::string>> ops;
  for (std::size_t i = 0; i < units.size();) {
    // Counts the units from i on that fit. It stops at 129 because a run's length is stored less 2
    // in seven bits, 0 to 127.
    auto run = [&](auto fits) {
      std::size_t n = 0;
      while (i + n < units.size() && n < 129 && fits(units[i + n])) ++n;
      return n;
    };
    std::size_t ascii = run([](std::uint16_t u) { return u < 0x80; });
    std::size_t shared = high ? run([&](std::uint16_t u) { return (u >> 8) == high; }) : 0;
    std::uint16_t u = units[i];
    // A run needs at least two units. Three ASCII characters give the length byte 1; a lone one
    // falls through to a single-unit opcode.
    if (ascii >= 2) {
      ops.push_back({3, std::string(1, static_cast<char>(ascii - 2))});
      i += ascii;
    } else if (shared >= 2) {
      // The top bit of the length byte says that a correction byte follows, so two units under the
      // common high byte give 80 80.
      ops.push_back({3, std::string{static_cast<char>(0x80 | (shared - 2)), static_cast<char>(0x80)}});
      i += shared;
    } else {
      if (u < 0x100) {
        ops.push_back({0, std::string(1, static_cast<char>(u))});
      } else if ((u >> 8) == high) {
        ops.push_back({1, std::string(1, static_cast<char>(u & 0xFF))});
      } else {
        ops.push_back({2, std::string{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)}});
      }
      ++i;
    }
  }
  std::string encoded(1, static_cast<char>(high));
  for (std::size_t g = 0; g < ops.size(); g += 4) {
    unsigned flags = 0;
    std::string operands;
    for (std::size_t k = 0; k < 4; ++k) {
      if (g + k < ops.size()) {
        // The first opcode takes the top two bits: opcodes 1 and 3 alone give 0x70. Unused places
        // in the last group stay 0 and have no operands.
        flags |= static_cast<unsigned>(ops[g + k].first) << (6 - 2 * k);
        operands += ops[g + k].second;
      }
    }
    encoded += static_cast<char>(flags);
    encoded += operands;
  }
  return plain + '\0' + encoded;
}

// One header (of one part of an entry) in either format. `hash`: a BLAKE2sp
// record for RAR5, or empty.
std::string entry_header(const Options& options, const Entry& e, std::uint64_t part, bool split_before,
                         bool split_after, std::uint32_t crc, const std::string& hash = "") {
  bool dir = e.kind == Entry::Kind::Directory;
  bool link = e.kind == Entry::Kind::Symlink;
  if (options.format == Format::Rar5) {
    std::uint64_t flags = 0x0002;  // a data area, empty for folders and links
    if (split_before) flags |= 0x0008;
    if (split_after) flags |= 0x0010;
    std::string specific;
    // These flags must agree with the fields below: the checksum bit is set for plain files alone,
    // and the checksum is written under the same condition, or a reader would take the next fields
    // from the wrong place.
    put_vint(specific, dir ? 0x0001 | 0x0002 : 0x0002 | (link ? 0 : 0x0004));
    // The size of the whole file, repeated in the header of each part; the part's own length goes
    // into the block's data size.
    put_vint(specific, dir || link ? 0 : e.content_size());
    put_vint(specific, dir ? 040755 : link ? 0120777 : 0100644);
    put_le(specific, kMtime, 4);
    if (!dir && !link) put_le(specific, crc, 4);
    put_vint(specific, 0);  // stored, format version 0
    put_vint(specific, 1);  // Unix
    put_vint(specific, e.name.size());
    specific += e.name;
    std::string extra;
    if (link) {
      std::string record;
      put_vint(record, 5);  // file system redirection
      put_vint(record, 1);  // Unix symbolic link
      put_vint(record, 0);
      put_vint(record, e.data.size());
      record += e.data;
      // Each record in the extra area is preceded by its size, so it is built separately first.
      put_vint(extra, record.size());
      extra += record;
    }
    if (!hash.empty()) {
      std::string record;
      put_vint(record, 2);  // file hash
      put_vint(record, 0);  // BLAKE2sp
      record += hash;
      put_vint(extra, record.size());
      extra += record;
    }
    return rar5_block(2, flags, extra, part, specific);
  }
  // The size fields written below have 32 bits, and put_le would drop the rest without notice.
  if (e.content_size() > 0xFFFFFFFFu) throw std::runtime_error("RAR4 fixtures hold files below 4 GiB");
  std::string name = e.name;
  std::uint16_t flags = 0x8000 | 0x0200;  // with data; a UTF-8 name, or the encoded Unicode one
  if (options.rar4_encoded_names) {
    bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      // A plain ASCII name goes without the Unicode flag. For other names the flag stays, and the
      // zero byte inside the encoded name marks it as that form rather than UTF-8.
      flags &= ~0x0200;
    } else {
      name = rar4_encoded_name(name);
    }
  }
  if (dir) flags |= 0x00E0;
  if (split_before) flags |= 0x0001;
  if (split_after) flags |= 0x0002;
  std::string fields;
  put_le(fields, part, 4);
  put_le(fields, dir ? 0 : e.content_size(), 4);
  fields.push_back(3);  // Unix
  put_le(fields, crc, 4);
  put_le(fields, kDosTime, 4);
  fields.push_back(29);
  fields.push_back(0x30);  // stored
  put_le(fields, name.size(), 2);
  put_le(fields, dir ? 040755 : link ? 0120777 : 0100644, 4);
  fields += name;
  return rar4_block(0x74, flags, fields);
}

}  // namespace

Entry Entry::file(std::string name, std::string data) { return Entry{Kind::File, std::move(name), std::move(data), 0, {}}; }
Entry Entry::dir(std::string name) { return Entry{Kind::Directory, std::move(name), {}, 0, {}}; }
Entry Entry::symlink(std::string name, std::string target) {
  return Entry{Kind::Symlink, std::move(name), std::move(target), 0, {}};
}
// The size counts only while `content` is set; with an empty function content_size falls back to
// the empty data and gives 0.
Entry Entry::generated(std::string name, std::uint64_t size, ContentFn content) {
  return Entry{Kind::File, std::move(name), {}, size, std::move(content)};
}

// A byte depends on its absolute offset alone, so reading in pieces of whatever length gives the
// same content. The shift by 20 brings in the higher part of the offset, which changes from one
// MiB to the next.
void pattern_content(std::uint64_t offset, char* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t x = offset + i;
    out[i] = static_cast<char>((x * 2654435761u) >> 13 ^ (x >> 20));
  }
}

std::vector<std::filesystem::path> write_rar(const std::filesystem::path& folder, const std::string& base,
                                             const std::vector<Entry>& entries, const Options& options) {
  VolumeWriter w(folder, base, options);
  for (const Entry& e : entries) {
    // A volume without data is not closed, as a new one would have no more room. With a volume
    // size of 10 and 4 bytes used, a member of 7 starts the next volume, while one of 20 stays in
    // a volume that is still empty.
    if (options.whole_members && w.split() && w.holds_data() && e.content_size() > w.space()) w.next_volume();
    // These members have no data area content: a RAR5 link carries its target in the header's
    // extra area.
    if (e.kind == Entry::Kind::Directory || (e.kind == Entry::Kind::Symlink && options.format == Format::Rar5)) {
      w.mark_block();
      w.write(entry_header(options, e, 0, false, false, 0));
      continue;
    }
    if (e.kind == Entry::Kind::Symlink) {  // RAR4: the target is the stored data
      Entry as_data = Entry::file(e.name, e.data);
      // The kind is set back so that the header gets a link's file mode.
      as_data.kind = Entry::Kind::Symlink;
      std::uint32_t crc = content_crc(as_data, 0, as_data.data.size());
      w.mark_block();
      w.write(entry_header(options, as_data, as_data.data.size(), false, false, crc));
      w.write(as_data.data);
      continue;
    }
    std::uint64_t total = e.content_size();
    // Needed before the first header goes out, because a header comes before its data and a file
    // that fits in one part already uses it there.
    std::uint32_t whole_crc = content_crc(e, 0, total);
    std::string hash;
    if (options.blake2sp && options.format == Format::Rar5) {
      // The false hash has the 32 bytes of a real BLAKE2sp digest, so the record itself stays well
      // formed and just the comparison fails.
      hash = e.name == options.wrong_hash_for ? std::string(32, '\x42') : content_blake2sp(e);
    }
    std::uint64_t offset = 0;
    bool first = true;
    // With a volume size of 10, a file of 25 bytes starting in an empty volume is cut into 10, 10
    // and 5. An empty file passes once with a part of 0, which is also the last, and so still gets
    // its header.
    for (;;) {
      // Volumes change inside a file (unless whole members are asked
      // for): a file that starts in a full volume puts its first byte
      // there.
      if (w.split() && w.space() == 0 && !first) w.next_volume();
      // In a full volume the single byte leaves the space at 0, so the next pass changes volume
      // and continues the file there.
      std::uint64_t room = options.whole_members ? UINT64_MAX : w.space() == 0 ? 1 : w.space();
      std::uint64_t part = std::min(total - offset, room);
      bool last = offset + part == total;
      // A part that continues in the next volume carries its own data's
      // checksum; the last part carries the whole file's.
      std::uint32_t crc = last ? whole_crc : content_crc(e, offset, part);
      w.mark_block();
      w.write(entry_header(options, e, part, !first, !last, crc, last ? hash : std::string()));
      w.write_content(e, offset, part);
      offset += part;
      first = false;
      if (last) break;
    }
  }
  return w.finish();
}

}  // namespace vkcm::test::rar
