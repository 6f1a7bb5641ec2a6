#pragma once
// The commands of the single-file download: start_download, cancel_download.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/db_state.hpp"
#include "download/download_file.hpp"
#include "download/download_registry.hpp"
#include "lib/command_table.hpp"
#include "lib/shell.hpp"

namespace vkcm {

void register_download_commands(CommandTable& table);

// "download://progress" with {fileId, downloaded, total}; failures ignored.
void emit_download_progress(Shell& shell, const std::string& file_id, std::uint64_t downloaded,
                            std::optional<std::uint64_t> total);

// The answer of start_download, keys in their fixed order.
std::string file_download_result_json(const std::string& file_id, const DownloadedFile& file);

// Downloads one file of the `files` table (the command's work).
Result<DownloadedFile> start_download(Shell& shell, const DbState& db, DownloadState& downloads,
                                      const std::string& file_id, const std::string& url,
                                      const std::string& dest_dir, const RetryPolicy& policy = {});

}  // namespace vkcm
