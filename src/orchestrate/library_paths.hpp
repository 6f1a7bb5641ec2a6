#pragma once
// Where a library's files go: the download or update folder, the local name
// of each file and its partial file, and which files are PDFs or first
// volumes. Shared by the worker and the queue's removal.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "db/statements.hpp"
#include "download/download_file.hpp"
#include "lib/result.hpp"

namespace vkcm {

// True when `is_update` is 1 or any file's `type` is exactly "update".
bool is_update_install(const db::LibraryRow& row, const std::vector<db::FileRow>& files);

// Where archives are unpacked: an update's into the parent of its target
// folder (the folder holding the installed library), others into the
// target folder itself.
std::filesystem::path extraction_destination(const std::filesystem::path& target, bool update);

// "cannot create {}: {}" for a failed folder creation, none on success.
std::optional<std::string> cannot_create_error(const std::error_code& ec, const std::filesystem::path& folder);

// Type "pdf" in any ASCII case, or a URL that goes through "downloadpdf.php".
bool is_pdf_file(const db::FileRow& row);

// The longest file name made here: the file system's 255 bytes, less the
// partial-file suffix that the download appends while it runs.
inline constexpr std::size_t kMadeNameMax = 255 - kPartialSuffix.size();

// A file name made from a library's name and an extension: "/" and NUL
// become "-", and a name longer than kMadeNameMax bytes is cut on a UTF-8
// character boundary, keeping ".{extension}".
std::string library_file_name(std::string_view library_name, std::string_view extension);

// The local name of a file: "{library name}.{type}" for a PDF of a named
// library (made safe by library_file_name), else the last segment of its
// URL; none when there is none. A URL's name is not checked here (see
// check_file_name).
std::optional<std::string> file_name_for(std::string_view library_name, const db::FileRow& row);

// File names from URLs come from the store: a name that is empty, "." or
// "..", or holds "/" or NUL would not stay a file of the target folder.
// Answers the refusal text for such a name.
Result<void> check_file_name(const std::string& name, const std::string& file_id);

// The local path of a downloaded file, or "file {} has no download_url",
// "cannot derive a file name from {}", or the refusal of check_file_name.
Result<std::filesystem::path> file_destination_path(const std::filesystem::path& target,
                                                    std::string_view library_name, const db::FileRow& row);

// An update's download folder: "updates" beside the installed library.
// Refuses a missing, blank, relative or root location.
Result<std::filesystem::path> update_target_folder(const std::optional<std::string>& install_location,
                                                   std::int64_t prod_num);

// A first volume: `first_file` present and 1.
inline bool is_first_volume(const db::FileRow& row) { return row.first_file && *row.first_file == 1; }

// The counted size of a file: its `file_size` when present and not negative.
inline std::uint64_t counted_size(const db::FileRow& row) {
  return row.file_size && *row.file_size >= 0 ? static_cast<std::uint64_t>(*row.file_size) : 0;
}

// The partial ".vklib" files of a library's files in its download folder.
std::vector<std::filesystem::path> partial_file_paths(const std::filesystem::path& target,
                                                      std::string_view library_name,
                                                      const std::vector<db::FileRow>& files);

}  // namespace vkcm
