#pragma once
// Writes RAR archives (RAR5 or RAR4) with stored entries, for tests and
// benchmarks: files, folders, symbolic links, multi-volume sets, and names
// that an extractor must refuse. Content can be given or generated, so a
// large set never sits in memory.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vkcm::test::rar {

enum class Format { Rar4, Rar5 };

// Fills `n` bytes of a file's content starting at `offset`.
using ContentFn = std::function<void(std::uint64_t offset, char* out, std::size_t n)>;

struct Entry {
  enum class Kind { File, Directory, Symlink };
  Kind kind = Kind::File;
  std::string name;    // as stored, '/' between components
  std::string data;    // a file's content, or a link's target
  std::uint64_t size = 0;  // with `content`: the generated size
  ContentFn content;

  static Entry file(std::string name, std::string data);
  static Entry dir(std::string name);
  static Entry symlink(std::string name, std::string target);
  static Entry generated(std::string name, std::uint64_t size, ContentFn content);
  std::uint64_t content_size() const { return content ? size : data.size(); }
};

struct Options {
  Options(Format format = Format::Rar5, std::uint64_t volume_size = 0) : format(format), volume_size(volume_size) {}
  Format format = Format::Rar5;
  // With a size, the set is split into volumes holding at most this many
  // content bytes each, named {base}.part1.rar, {base}.part2.rar, ...
  // (zero-padded from ten volumes on); without one it is {base}.rar.
  // libarchive's RAR5 reader looks for the next volume's signature with a
  // 512-byte look-ahead, so keep the last volume above that size.
  std::uint64_t volume_size = 0;
  // With a volume size: volumes end only where a member ends, so each
  // holds whole members (a member that does not fit in what is left of a
  // volume with data starts the next one; one larger than a volume gets
  // one of its own). Without it, volumes are cut inside members.
  bool whole_members = false;
  // The archive's solid flag. The members stay stored and need nothing
  // of those before them, so each file's own solid flag stays clear.
  bool solid = false;
  // RAR4: a name with characters beyond ASCII is stored as a plain name
  // and the format's encoded Unicode name (ASCII names plainly, without
  // the Unicode flag), not as UTF-8.
  bool rar4_encoded_names = false;
  // RAR5: each file's last header also records its BLAKE2sp hash; the file
  // named `wrong_hash_for` gets a hash that does not match its content.
  bool blake2sp = false;
  std::string wrong_hash_for;
  // When set: filled with, for each volume, the offsets at which its file
  // headers start, then the offset of its end-of-archive header; for
  // cutting a volume at a block boundary, or before that header.
  std::vector<std::vector<std::uint64_t>>* block_starts = nullptr;
};

// Writes the archive into `folder` and answers its volumes in order.
// Throws std::runtime_error when a file cannot be written.
std::vector<std::filesystem::path> write_rar(const std::filesystem::path& folder, const std::string& base,
                                             const std::vector<Entry>& entries, const Options& options = {});

// Raw pieces of the two formats, for crafted (damaged or hostile) headers:
// RAR5's variable-length integer, a little-endian integer of `bytes`
// bytes, a RAR5 block (CRC32, size, type, flags, extra area size, data
// size, the type's own fields, the extra area) and a RAR4 block (CRC16,
// type, flags, size, the type's own fields).
std::string rar5_vint(std::uint64_t v);
std::string rar_le(std::uint64_t v, int bytes);
std::string rar5_block(std::uint64_t type, std::uint64_t flags, const std::string& extra, std::uint64_t data_size,
                       const std::string& specific);
std::string rar4_block(int type, std::uint16_t flags, const std::string& fields);

// A deterministic, position-dependent byte pattern for generated content.
void pattern_content(std::uint64_t offset, char* out, std::size_t n);

}  // namespace vkcm::test::rar
