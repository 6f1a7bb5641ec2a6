#pragma once
// Where a member's regular file is written: under a temporary name beside
// its final path, renamed into place only once the caller has written and
// checked all of it, removed otherwise. Whatever stood at the final path
// (an earlier file of that name, a user's own file) stays until the new
// file replaces it whole, and stays for good when the member fails; a
// folder there is never replaced.
//
// The member's folders are opened one component at a time from the
// destination, without following symbolic links (a link or a file where a
// folder should be refuses the member) and created where missing. The
// folder stays open for the members that follow in it.
#include <sys/types.h>

#include <string>

#include "lib/file_descriptor.hpp"  // header-only: the tool links nothing of the application

namespace unrar {

// A member's file while it is written.
struct MemberFile {
  vkcm::FileDescriptor file;  // the temporary file, open for writing
  int folder = -1;            // its folder (owned by MemberFiles)
  std::string temporary;      // its name in the folder
  std::string name;           // the final name in the folder
};

class MemberFiles {
 public:
  // `destination`: the folder the relative names are taken from.
  explicit MemberFiles(const std::string& destination);
  ~MemberFiles();
  MemberFiles(const MemberFiles&) = delete;
  MemberFiles& operator=(const MemberFiles&) = delete;

  // Creates the temporary file of the member `relative` (components
  // separated by '/'; empty and "." components are passed over, ".." is
  // refused) with permission bits `mode` (before the umask). Answers 0, or
  // the error number.
  int create(const std::string& relative, mode_t mode, MemberFile& out);

  // Renames the written and closed file into place: 0, or the error number
  // (the temporary file is then removed).
  int commit(MemberFile& file);

  // Removes the temporary file of a member that failed.
  void discard(MemberFile& file);

  // Closes the folder kept open, after something else changed the tree.
  void forget();

 private:
  int open_folder(const std::string& folder);

  vkcm::FileDescriptor destination_;
  std::string folder_;
  vkcm::FileDescriptor folder_fd_;
  bool folder_open_ = false;
  unsigned long counter_ = 0;  // for unique temporary names
};

}  // namespace unrar
