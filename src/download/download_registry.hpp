#pragma once
// The download registry of DownloadState: one cancel flag per running file.
// Each operation holds the "download registry" lock for one map operation.
#include <string>

#include "app_states.hpp"

namespace vkcm {

// A fresh (false) flag for the file id, replacing an earlier entry.
SharedFlag register_file_download(DownloadRegistry& registry, const std::string& file_id);
void unregister_file_download(DownloadRegistry& registry, const std::string& file_id);
// Sets the file's flag; false when the id is not registered.
bool cancel_file_download(DownloadRegistry& registry, const std::string& file_id);
// Sets every registered flag; true when the registry had an entry.
bool cancel_all_file_downloads(DownloadRegistry& registry);

}  // namespace vkcm
