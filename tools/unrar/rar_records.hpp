#pragma once
// The checksum records of a RAR set, read from its block headers: for each
// member with data of its own, in archive order, the CRC32 and (RAR5, when
// stored) the BLAKE2sp hash of its whole unpacked content, as its last
// part's header gives them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace unrar {

struct FileRecord {
  std::optional<std::uint64_t> size;  // unpacked size, when recorded
  std::optional<std::uint32_t> crc32;
  std::optional<std::array<unsigned char, 32>> blake2sp;
};

struct SetRecords {
  std::vector<FileRecord> files;
  // Why the headers could not be read to their end (a damaged or
  // truncated volume); the records before that point are kept.
  std::optional<std::string> problem;
};

// Reads the block headers of the volumes in order (no member data).
SetRecords read_set_records(const std::vector<std::string>& volumes);

}  // namespace unrar
