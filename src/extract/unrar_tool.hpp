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

// What an unsuccessful run of the tool says of its cause, by its exit code:
// ErrorCode::Disk for a file it could not create or write locally (9, 5),
// ErrorCode::BadInput for an archive that cannot be read whole (2 fatal, 3
// damaged data or a checksum mismatch, 6 a volume that cannot be opened,
// 10 no RAR archive), ErrorCode::Failed for anything else (a signal, a bad
// command line).
ErrorCode unrar_exit_kind(const ExitStatus& status);

// "{} exited with {}: {}" or, with no error output, "{} exited with {}".
std::string unrar_exit_error(const std::filesystem::path& tool, const ExitStatus& status,
                             const std::string& error_output);

}  // namespace vkcm::extract
