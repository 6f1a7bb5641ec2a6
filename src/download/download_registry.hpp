#pragma once
// The shared state of file downloads: the HTTP client and the download
// registry, one cancel flag per running file. Each registry operation holds
// the "download registry" lock for one map operation.
#include <memory>
#include <string>
#include <unordered_map>

#include "lib/guarded.hpp"
#include "lib/http_client.hpp"
#include "lib/shared_flag.hpp"

namespace vkcm {

using DownloadRegistry = Guarded<std::unordered_map<std::string, SharedFlag>>;  // "download registry"

struct DownloadState {
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<DownloadRegistry> registry = std::make_shared<DownloadRegistry>();
};

// A fresh (false) flag for the file id, replacing an earlier entry.
SharedFlag register_file_download(DownloadRegistry& registry, const std::string& file_id);
void unregister_file_download(DownloadRegistry& registry, const std::string& file_id);
// Sets the file's flag; false when the id is not registered.
bool cancel_file_download(DownloadRegistry& registry, const std::string& file_id);
// Sets every registered flag; true when the registry had an entry.
bool cancel_all_file_downloads(DownloadRegistry& registry);

}  // namespace vkcm
