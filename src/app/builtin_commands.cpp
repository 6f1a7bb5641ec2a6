/*
 * Registers two synchronous commands: one builds a greeting from a call argument, the other
 * returns the licence text linked into the program as a byte array.
 */
#include "app/builtin_commands.hpp"

#include <cstddef>

extern const unsigned char vkcm_eula_text[];
extern const std::size_t vkcm_eula_text_size;

namespace vkcm {

// Copies by explicit size, so the array needs no terminating null.
std::string eula_text() {
  return std::string(reinterpret_cast<const char*>(vkcm_eula_text), vkcm_eula_text_size);
}

void register_builtin_commands(CommandTable& table) {
  table.add({"greet", CommandMode::Sync, [](CommandCall& call) -> CommandResult {
               std::string name = call.text("name");
               return json("Hello, " + name + "! You've been greeted from C++!");
             }});
  table.add({"read_eula", CommandMode::Sync, [](CommandCall&) -> CommandResult { return json(eula_text()); }});
}

}  // namespace vkcm
