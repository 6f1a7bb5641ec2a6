#pragma once
#include "lib/command_table.hpp"

namespace vkcm {

// The queue's commands and the single-file download's commands.
void register_orchestrate_commands(CommandTable& table);

}  // namespace vkcm
