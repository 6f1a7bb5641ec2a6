#pragma once
// Creates a member's new regular file straight in its folder when that
// folder already exists below the destination. The folder is opened with
// the kernel's RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, so neither ".." nor
// a symbolic link anywhere on the way can lead outside, and the file itself
// is created new (O_EXCL, O_NOFOLLOW). The folder stays open for the
// members that follow it. Whatever this does not handle (a missing folder,
// an existing file, an unusual name, a kernel without openat2) the caller
// leaves to libarchive's disk writer, as before.
#include <sys/types.h>

#include <string>

namespace unrar {

class DirectFiles {
 public:
  // `destination`: a folder the relative names are taken from.
  explicit DirectFiles(const std::string& destination);
  ~DirectFiles();
  DirectFiles(const DirectFiles&) = delete;
  DirectFiles& operator=(const DirectFiles&) = delete;

  // The new file `relative` (components separated by '/') opened for
  // writing with permission bits `mode` (before the umask), or -1 when the
  // caller must create it another way.
  int create(const std::string& relative, mode_t mode);

  // Closes the folder kept open, after something else changed the tree.
  void forget();

 private:
  int open_folder(const std::string& folder);

  int destination_ = -1;
  bool unsupported_ = false;
  std::string folder_;
  int folder_fd_ = -1;
};

}  // namespace unrar
