#pragma once
// Installing a verified release: unpack it beside the installed application
// folder, check it, and swap it in. The installed folder stays as it was
// until the swap has succeeded; installs are serialised by a lock. A folder
// that holds anything its release did not ship (the user's files), that
// could not be replaced and cleaned up whole (a read-only one), or whose
// release is as new as the one offered is refused before anything is
// unpacked. A release archive holds the application folder as its one top
// folder "velmora-manager-{version}-{platform}"; releases made before that
// hold the folder's entries at the top.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "lib/result.hpp"
#include <optional>

#include "updater/release_archive.hpp"
#include "updater/release_files.hpp"
#include "updater/release_identity.hpp"

namespace vkcm::updater {

// The installer writes this file into every side folder it makes beside
// the application folder; only folders holding it are ever cleaned up.
inline constexpr const char* kSideFolderMark = ".velmora-side-folder";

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

// The version that the release marker of `install_dir` names; none when the
// folder has no marker (it was not installed from a release).
Result<std::optional<std::string>> installed_version(const std::filesystem::path& install_dir);

// Never back to the version on disk or an older one: a newer release may
// be installed already and wait for a restart. `version` not newer than
// the one the marker of `install_dir` names fails with Refused; a folder
// without a marker takes any version.
Result<void> check_newer_than_installed(const std::filesystem::path& install_dir, const std::string& version);

// Removes the folders that an install cut short (a crash, a power loss)
// left beside the application folder: only the installer's own, known by
// their names and the mark the installer wrote into them, owned by this
// user and not links. Does nothing while an install runs, in this process
// or another, or when the folder was not installed from a release.
// Failures go to standard error.
void remove_install_leftovers(const std::filesystem::path& install_dir);

}  // namespace vkcm::updater
