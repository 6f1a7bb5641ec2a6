// The full command table: each subsystem registers its own commands.
#include "builtin_commands.hpp"
#include "db_commands.hpp"
#include "extract_commands.hpp"
#include "preferences_commands.hpp"
#include "queue_commands.hpp"
#include "resume_downloads.hpp"
#include "startup.hpp"
#include "store_commands.hpp"
#include "updater_commands.hpp"

namespace vkcm {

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
