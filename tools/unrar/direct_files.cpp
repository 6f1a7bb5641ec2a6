/*
 * Creates files relative to a folder descriptor that is kept from one call to the next. create()
 * checks the name, splits it at the last slash, gets the folder from open_folder() and makes the
 * leaf in it; a -1 at any step hands the member back to the caller. folder_ and folder_fd_
 * describe the kept folder and change together.
 */
#include "direct_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace unrar {
namespace {

// A name libarchive would use unchanged: no empty, "." or ".." component.
bool plain_components(const std::string& name) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = name.find('/', start);
    std::size_t len = (end == std::string::npos ? name.size() : end) - start;
    if (len == 0) return false;
    if (len == 1 && name[start] == '.') return false;
    if (len == 2 && name[start] == '.' && name[start + 1] == '.') return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

}  // namespace

DirectFiles::DirectFiles(const std::string& destination)
    : destination_(::open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

DirectFiles::~DirectFiles() {
  forget();
  if (destination_ >= 0) ::close(destination_);
}

void DirectFiles::forget() {
  // For a name without a folder, folder_fd_ is destination_ itself, which must stay open until the
  // destructor closes it.
  if (folder_fd_ >= 0 && folder_fd_ != destination_) ::close(folder_fd_);
  folder_fd_ = -1;
  folder_.clear();
}

int DirectFiles::open_folder(const std::string& folder) {
  // folder_ is empty both when nothing is open and for the destination itself, so the descriptor
  // has to be tested too.
  if (folder_fd_ >= 0 && folder == folder_) return folder_fd_;
  forget();
  if (folder.empty()) {
    folder_fd_ = destination_;
    return folder_fd_;
  }
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, destination_, folder.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Remembered for the object's lifetime, so later calls of create() answer -1 at once. Other
    // errors, such as ENOENT, refuse only this name.
    if (errno == ENOSYS || errno == EPERM) unsupported_ = true;
    return -1;
  }
  folder_fd_ = static_cast<int>(fd);
  folder_ = folder;
  return folder_fd_;
}

int DirectFiles::create(const std::string& relative, mode_t mode) {
  if (destination_ < 0 || unsupported_ || !plain_components(relative)) return -1;
  std::size_t slash = relative.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : relative.substr(0, slash);
  const char* leaf = relative.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  int dir = open_folder(folder);
  if (dir < 0) return -1;
  int fd;
  do {
    fd = ::openat(dir, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace unrar
