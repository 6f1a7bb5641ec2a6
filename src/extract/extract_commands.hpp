#pragma once
#include "lib/command_table.hpp"

namespace vkcm {

// list_archive, extract_archive (tasks), read_version_file, mark_installed.
void register_extract_commands(CommandTable& table);

}  // namespace vkcm
