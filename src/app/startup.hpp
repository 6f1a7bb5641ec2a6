#pragma once
#include "lib/app_context.hpp"
#include "lib/command_table.hpp"
#include "lib/result.hpp"

namespace vkcm {

// The setup step: creates the data folder, opens (creating or migrating) the
// database and registers the six shared states in order.
Result<void> setup(AppContext& app);

// Every command of the application.
void register_all_commands(CommandTable& table);

}  // namespace vkcm
