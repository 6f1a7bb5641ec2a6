#pragma once
// What a release ships. Every release folder holds the marker file that
// names the release and, since releases list their files, the list file
// beside it: one line "SHA256-HEX  relative/name" per file (the form of
// sha256sum). An application folder holds only what its release shipped;
// anything else in it is the user's and is never replaced or removed.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace vkcm::updater {

// Every release holds this file at its top; an application folder without
// it was not installed from a release (a build folder, or a shared system
// folder such as /usr/bin) and is never replaced.
inline constexpr const char* kReleaseMarker = ".velmora-release";
// The release's list of its files, beside the marker.
inline constexpr const char* kReleaseFileList = ".velmora-files";

struct ReleaseFiles {
  // Relative name -> SHA-256 in lower-case hex; an empty digest takes any
  // content (the names of releases that did not list their files).
  std::map<std::string, std::string> files;
  bool listed = false;  // read from the release's own list
};

// The files that `folder`'s release shipped: its list, or, for a release
// made before releases listed their files, the names such a release is
// known to hold (the application `executable_name`, "velmora-manager",
// "unrar" and the web process extension).
Result<ReleaseFiles> read_release_files(const std::filesystem::path& folder, const std::string& executable_name);

// The entries of `folder` that are not its release's own: unlisted files
// and folders (a folder is the release's when it holds a listed file),
// listed files whose content differs, links and other special files. Each
// as its relative name, a changed file followed by " (changed)". The
// marker and the list are the release's own.
Result<std::vector<std::string>> foreign_entries(const std::filesystem::path& folder, const ReleaseFiles& own);

// Removes from `folder` what `own` names (files by name, the marker, the
// list, and the release's folders once they are empty), never following a
// link. Answers the relative names of the entries that are left.
std::vector<std::string> remove_release_files(const std::filesystem::path& folder, const ReleaseFiles& own);

// Entries named in an error: escaped, cut, and at most a few of them.
std::string shown_entries(const std::vector<std::string>& names);

}  // namespace vkcm::updater
