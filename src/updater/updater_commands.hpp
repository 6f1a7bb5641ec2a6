#pragma once
// The self-update commands: `check_for_update` and `download_update`.
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/app_context.hpp"
#include "lib/command_table.hpp"
#include "lib/result.hpp"
#include "updater/update_service.hpp"
#include "updater/update_status.hpp"

namespace vkcm {

void register_updater_commands(CommandTable& table);

namespace updater {

struct PlatformRelease {
  std::string signature;
  std::string url;
};

// The release manifest as the update dialog reads it.
struct Manifest {
  std::string version;
  std::string notes;
  std::optional<std::string> pub_date;
  std::map<std::string, PlatformRelease> platforms;
};

// Reads every field, so a malformed entry of any platform fails the whole
// manifest; the texts are the JSON reader's ("missing field `url`", …).
Result<Manifest> read_manifest(const nlohmann::json& value);

// The self-update configuration of the running application: the built-in
// endpoint and key, the running version, this platform, and the folder of
// the running executable as the install location.
Result<UpdaterConfig> updater_config(const AppContext& app);

// "cannot build the updater: {}" on failure.
Result<Updater> build_updater(const UpdaterConfig& config);

// The work of the two commands, with the configuration as a parameter.
Result<UpdateStatus> check_for_update(const UpdaterConfig& config);
Result<UpdateStatus> download_update(Shell& shell, const UpdaterConfig& config);

}  // namespace updater
}  // namespace vkcm
