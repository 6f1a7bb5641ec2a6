#pragma once
#include "lib/command_table.hpp"

namespace vkcm {

// greet and read_eula.
void register_builtin_commands(CommandTable& table);

// The licence agreement built into the executable.
std::string eula_text();

}  // namespace vkcm
