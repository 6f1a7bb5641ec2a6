#pragma once
// Finding the outside `unrar` tool and the error texts of its runs.
#include <filesystem>
#include <string>

#include "lib/child_process.hpp"
#include "lib/result.hpp"

namespace vkcm::extract {

// `VKCM_UNRAR_PATH` (the tool, or a folder holding "unrar"), else "unrar"
// beside the running executable. PATH is never searched.
Result<std::filesystem::path> find_unrar();

// The tool's file name as it appears in error texts ("unrar").
std::string tool_name(const std::filesystem::path& tool);

// "failed to run {}: {}"
std::string unrar_spawn_error(const std::filesystem::path& tool, const std::string& os_error);

// "{} exited with {}: {}" or, with no error output, "{} exited with {}".
std::string unrar_exit_error(const std::filesystem::path& tool, const ExitStatus& status,
                             const std::string& error_output);

}  // namespace vkcm::extract
