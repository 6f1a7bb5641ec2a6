#pragma once
#include "lib/command_table.hpp"

namespace vkcm {

// The host's own commands: preferences (get_preferences, set_preferences,
// download_location_preference, download_servers), the keyring password
// (get_saved_password, set_saved_password), the support log (log_message)
// and the desktop (open_url, open_path, path_exists, set_progress,
// userdata_dir, show_directory_dialog, restart_app).
void register_preferences_commands(CommandTable& table);

}  // namespace vkcm
