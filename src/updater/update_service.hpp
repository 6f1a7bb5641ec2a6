#pragma once
// The self-update service: reads the release manifest from the configured
// endpoint, compares versions, downloads a release with progress, checks
// its minisign signature and installs it over the application folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/http_client.hpp"
#include "lib/result.hpp"
#include "updater/installer.hpp"
#include "updater/minisign.hpp"
#include "updater/semver.hpp"

namespace vkcm::updater {

// This build's platform key in the release manifest ("linux-x86_64", …).
std::string target_key();

struct UpdaterConfig {
  std::string endpoint;         // https URL of the release manifest
  std::string pubkey;           // base64 of a minisign public-key file
  std::string current_version;  // the running version
  std::string target;           // platform key
  std::string ca_file;          // extra trusted CA (tests)
  std::filesystem::path install_dir;
  std::string executable_name;
  std::uint64_t max_manifest_bytes = 1 << 20;
  std::uint64_t max_download_bytes = std::uint64_t{512} << 20;
  UnpackLimits unpack_limits;
  std::function<Result<void>(const std::filesystem::path&)> before_swap;  // see InstallOptions
};

// A newer release, as the endpoint announced it.
struct Release {
  std::string version;
  nlohmann::json manifest;  // the whole manifest as received
};

// Called for every received piece: its length and the stated content length.
using ProgressFn = std::function<void(std::uint64_t piece, std::optional<std::uint64_t> content_length)>;

class Updater {
 public:
  // Fails with the reason (empty or malformed key, endpoint not https, …).
  static Result<Updater> build(UpdaterConfig config);

  // None when the endpoint announces nothing newer than the running version.
  Result<std::optional<Release>> check() const;

  // Downloads the release of this target, checks its signature and installs
  // it. Nothing is written before the signature has been checked and its
  // trusted comment names this application, exactly the announced version
  // and this target; a version not newer than the running one is refused.
  Result<void> download_and_install(const Release& release, const ProgressFn& progress) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig config, MinisignPublicKey key, SemVer current, std::shared_ptr<HttpClient> client)
      : config_(std::move(config)), key_(key), current_(std::move(current)), client_(std::move(client)) {}

  Result<std::string> download(const std::string& url, const ProgressFn& progress) const;

  UpdaterConfig config_;
  MinisignPublicKey key_;
  SemVer current_;
  std::shared_ptr<HttpClient> client_;
};

// "404 Not Found": the code and its reason phrase (the server's phrase when
// the code has no standard one).
std::string status_text(long code, const std::string& server_reason);

}  // namespace vkcm::updater
