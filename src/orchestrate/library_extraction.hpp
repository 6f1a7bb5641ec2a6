#pragma once
// The second half of a worker run: unpacking the archives with running
// counters, the install location, "version.lib", the INSTALLED transition,
// the notification and the optional deletion of the downloaded archives.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/statements.hpp"
#include "lib/shell.hpp"
#include "orchestrate/library_status.hpp"

namespace vkcm {

// What report_extraction_progress works on, for the archive in hand.
struct ExtractionProgress {
  LibraryStateTracker& tracker;
  std::uint64_t archive_base;   // extractedSize when the archive was reached
  std::uint64_t archive_total;  // the archive's listed size (0: unknown)
  std::optional<std::uint64_t>& last_percentage;
  std::uint64_t library_total;  // uncompressedSize when the archive was reached
};

// The whole library's percentage of `extracted` (0 for a total of 0).
std::uint64_t library_percentage(std::uint64_t extracted, std::uint64_t library_total);

// Applies one percentage of the tool to the counters; publishes only when
// the library's percentage grows.
void report_extraction_progress(ExtractionProgress& progress, std::uint8_t percent);

// "Successfully Installed" with the library's name; a failure is ignored.
void notify_installed(Shell& shell, const std::string& library_name);

// True when `candidate` is a further volume of the set whose first volume
// is named `first` (name.part2.rar after name.part1.rar; name.r00 after
// name.rar): the naming the unrar tool follows (VolumeNames).
bool is_further_volume(std::string_view first, std::string_view candidate);

// With the preference "should_delete_rar" set, removes the volumes of the
// archives that were unpacked (first volumes in `unpacked_ids` and their
// further volumes). PDFs, files that were never unpacked and folders stay.
void delete_downloaded_archives(db::Connection& db, const std::filesystem::path& target,
                                std::string_view library_name, const std::vector<db::FileRow>& files,
                                const std::set<std::string>& unpacked_ids);

}  // namespace vkcm
