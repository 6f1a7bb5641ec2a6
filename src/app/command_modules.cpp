// The full command table: each subsystem registers its own commands.
#include "api/store_commands.hpp"
#include "app/builtin_commands.hpp"
#include "app/startup.hpp"
#include "db/db_commands.hpp"
#include "extract/extract_commands.hpp"
#include "orchestrate/queue_commands.hpp"
#include "orchestrate/resume_downloads.hpp"
#include "preferences/preferences_commands.hpp"
#include "updater/updater_commands.hpp"

namespace vkcm {

// main calls this once, after building the table and before setup, window creation and
// attach_commands, so the table is filled before the shell receives it. A new subsystem needs its
// include above and a call here, or its commands stay unregistered.
void register_all_commands(CommandTable& table) {
  register_builtin_commands(table);
  register_updater_commands(table);
  register_preferences_commands(table);
  register_db_commands(table);
  register_extract_commands(table);
  register_api_commands(table);
  register_orchestrate_commands(table);
  register_resume_commands(table);
}

}  // namespace vkcm
