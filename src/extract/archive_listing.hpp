#pragma once
// Listing a RAR archive with the outside tool's technical listing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"

namespace vkcm::extract {

struct ArchiveEntry {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> compressed_size;
  bool is_directory = false;
  bool is_service = false;
  // The volumes of the set that hold the entry's data, counted from 0 (the
  // first volume), when the tool says so ("Volumes: 1-2", counted from 1).
  std::optional<std::pair<std::size_t, std::size_t>> volumes;

  bool operator==(const ArchiveEntry&) const = default;
};

struct ArchiveListing {
  std::string path;
  std::vector<ArchiveEntry> entries;
  std::uint64_t uncompressed_size = 0;
};

// The entries of the tool's technical listing output (already text).
std::vector<ArchiveEntry> parse_unrar_listing(std::string_view output);

// "Size: " and "Packed size: " values: optional "+", ASCII digits, 64 bits.
std::optional<std::uint64_t> parse_listing_number(std::string_view value);

// A "Volumes: " value: two numbers from 1 up joined by "-", the second not
// below the first; answered counted from 0.
std::optional<std::pair<std::size_t, std::size_t>> parse_volume_span(std::string_view value);

// Runs `tool lt -p- -c- -- archive` and parses its output.
Result<ArchiveListing> unrar_list(const std::filesystem::path& tool, const std::filesystem::path& archive);

// find_unrar, then unrar_list. Blocks until the tool ends. A file the tool
// does not take for a RAR archive fails with ErrorCode::NotArchive.
Result<ArchiveListing> run_archive_listing(const std::filesystem::path& archive);

// The answer's JSON form, keys in their documented order.
nlohmann::ordered_json listing_json(const ArchiveListing& listing);

}  // namespace vkcm::extract
