#pragma once
#include <filesystem>

#include "lib/app_context.hpp"
#include "lib/command_table.hpp"
#include "lib/result.hpp"

namespace vkcm {

// The setup step: creates the data folder, opens (creating or migrating) the
// database and registers the six shared states in order.
Result<void> setup(AppContext& app);

// Removes, on a task of its own so that the window does not wait for it,
// the folders that an interrupted self-update left beside the application
// folder `app_folder`.
void start_removing_install_leftovers(std::filesystem::path app_folder);

// Every command of the application.
void register_all_commands(CommandTable& table);

}  // namespace vkcm
