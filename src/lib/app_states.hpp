#pragma once
// The six shared states, registered in this order by the setup step and
// never replaced. Each part that tasks share is reference-counted.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "http_client.hpp"
#include "result.hpp"
#include "shared_flag.hpp"

namespace vkcm {

// A value behind its own named mutex.
template <class T>
struct Guarded {
  std::mutex mutex;
  T value;
};

struct DbState {
  std::filesystem::path path;
};

// Access to the system's credential store (the desktop keyring).
class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;
  virtual Result<std::optional<std::string>> get_password(const std::string& service,
                                                          const std::string& account) = 0;
  virtual Result<void> set_password(const std::string& service, const std::string& account,
                                    const std::string& password) = 0;
};

struct KeychainStore {
  std::string service;
  std::shared_ptr<CredentialBackend> backend;
};

struct ApiClientState {
  std::string base_url;
  std::shared_ptr<HttpClient> client;
};

using DownloadRegistry = Guarded<std::unordered_map<std::string, SharedFlag>>;  // "download registry"

struct DownloadState {
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<DownloadRegistry> registry = std::make_shared<DownloadRegistry>();
};

using ActiveLibraries = Guarded<std::unordered_map<std::int64_t, SharedFlag>>;  // "download queue"
using QueuedLibraries = Guarded<std::deque<std::int64_t>>;                      // "download queue"

struct DownloadQueueState {
  SharedFlag paused = new_shared_flag();
  std::shared_ptr<ActiveLibraries> active = std::make_shared<ActiveLibraries>();
  std::shared_ptr<QueuedLibraries> queued = std::make_shared<QueuedLibraries>();
  SharedFlag runner_active = new_shared_flag();
};

struct DataDirState {
  std::filesystem::path path;
};

}  // namespace vkcm
