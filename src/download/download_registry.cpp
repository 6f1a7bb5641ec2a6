/*
 * Maps a file id to the cancel flag its download shares: cancelling sets the flag through the map,
 * and the entry stays until it is unregistered.
 */
#include "download/download_registry.hpp"

namespace vkcm {

SharedFlag register_file_download(DownloadRegistry& registry, const std::string& file_id) {
  SharedFlag flag = new_shared_flag();
  std::lock_guard lock(registry.mutex);
  registry.value[file_id] = flag;
  return flag;
}

void unregister_file_download(DownloadRegistry& registry, const std::string& file_id) {
  std::lock_guard lock(registry.mutex);
  registry.value.erase(file_id);
}

bool cancel_file_download(DownloadRegistry& registry, const std::string& file_id) {
  std::lock_guard lock(registry.mutex);
  auto it = registry.value.find(file_id);
  if (it == registry.value.end()) return false;
  it->second->exchange(true);
  return true;
}

bool cancel_all_file_downloads(DownloadRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  for (auto& [id, flag] : registry.value) flag->exchange(true);
  // Flags that were already set count too, so a repeated call still answers true while entries
  // remain.
  return !registry.value.empty();
}

}  // namespace vkcm
