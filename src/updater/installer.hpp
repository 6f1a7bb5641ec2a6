#pragma once
// Installing a verified release: unpack it beside the installed application
// folder, check it, and swap it in. The installed folder stays as it was
// until the swap has succeeded; installs are serialised by a lock. A folder
// that could not be replaced and cleaned up whole (a read-only one) is
// refused before anything is unpacked.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "lib/result.hpp"
#include "updater/release_archive.hpp"
#include "updater/release_identity.hpp"

namespace vkcm::updater {

// Every release archive holds this file at its top; an application folder
// without it was not installed from a release (a build folder, or a shared
// system folder such as /usr/bin) and is never replaced.
inline constexpr const char* kReleaseMarker = ".velmora-release";

struct InstallOptions {
  std::filesystem::path install_dir;  // the application folder that is replaced
  std::string executable_name;        // must be in the release, executable
  ReleaseIdentity release;            // what the release marker must name
  UnpackLimits limits;
  // Runs on the checked, unpacked release just before the swap; a failure
  // stops the install (lets tests break in between).
  std::function<Result<void>(const std::filesystem::path& staged)> before_swap;
  // Use two renames even where the file system can exchange two folders.
  bool two_step_swap = false;
};

Result<void> install_release(std::string_view archive, const InstallOptions& options);

// Removes the folders that an install cut short (a crash, a power loss)
// left beside the application folder: only the installer's own, known by
// their names. Does nothing while an install runs, in this process or
// another, or when the folder was not installed from a release. Failures
// go to standard error.
void remove_install_leftovers(const std::filesystem::path& install_dir);

}  // namespace vkcm::updater
