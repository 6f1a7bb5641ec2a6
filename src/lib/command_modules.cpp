// The full command table: each subsystem registers its own commands.
#include "builtin_commands.hpp"
#include "db_commands.hpp"
#include "extract_commands.hpp"
#include "preferences_commands.hpp"
#include "startup.hpp"

namespace vkcm {

void register_all_commands(CommandTable& table) {
  register_builtin_commands(table);
  register_preferences_commands(table);
  register_db_commands(table);
  register_extract_commands(table);
}

}  // namespace vkcm
