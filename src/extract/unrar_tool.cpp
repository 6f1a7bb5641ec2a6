/*
 * Locates the unrar program and words the errors of its runs. A path set in the environment
 * decides alone; without one, the folder of the running application is tried. Once the tool has
 * run, its exit status is sorted into an error code and, separately, made into a message that
 * carries the tool's own error output.
 */
#include "extract/unrar_tool.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "lib/app_location.hpp"
#include "lib/host_text.hpp"

namespace vkcm::extract {
namespace {

constexpr const char* kVariable = "VKCM_UNRAR_PATH";

// The error code overload keeps a missing or unreachable path from throwing; it simply counts as
// no regular file.
bool is_regular(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

Result<std::filesystem::path> find_unrar() {
  const char* value = std::getenv(kVariable);
  // The path the program was started from, remembered at start: after an
  // update has swapped the application folder, /proc/self/exe names the
  // removed old file while this still names the installed one.
  auto exe = running_executable();
  // A variable that is set but empty counts as not set.
  if (value && *value) {
    std::filesystem::path candidate(value);
    std::error_code ec;
    if (std::filesystem::is_directory(candidate, ec)) candidate /= "unrar";
    if (is_regular(candidate)) return candidate;
    // A wrong setting is reported and does not fall back to the binary beside the application, so
    // a mistake in it cannot go unnoticed.
    return fail(std::string(kVariable) + " does not point at a `unrar` executable (" + path_text(candidate) + ")");
  }
  if (exe && exe->has_parent_path()) {
    auto beside = exe->parent_path() / "unrar";
    if (is_regular(beside)) return beside;
  }
  return fail(std::string(kVariable) + " is not set and no `unrar` binary sits next to the application; set " +
              kVariable + " to the `unrar` binary or to the directory containing it");
}

std::string tool_name(const std::filesystem::path& tool) { return path_text(tool.filename()); }

std::string unrar_spawn_error(const std::filesystem::path& tool, const std::string& os_error) {
  return "failed to run " + tool_name(tool) + ": " + os_error;
}

ErrorCode unrar_exit_kind(const ExitStatus& status) {
  // The exit code is looked at only after a normal exit.
  if (!status.exited) return ErrorCode::Failed;
  switch (status.code) {
    case 5:
    case 9: return ErrorCode::Disk;
    case 2:
    case 3:
    case 6:
    case 10: return ErrorCode::BadInput;
    default: return ErrorCode::Failed;
  }
}

std::string unrar_exit_error(const std::filesystem::path& tool, const ExitStatus& status,
                             const std::string& error_output) {
  std::string text = tool_name(tool) + " exited with " + status.text();
  // Output of nothing but white space counts as none, so the message does not end in a bare colon.
  std::string_view trimmed = trim_whitespace(error_output);
  if (!trimmed.empty()) text += ": " + std::string(trimmed);
  return text;
}

}  // namespace vkcm::extract
