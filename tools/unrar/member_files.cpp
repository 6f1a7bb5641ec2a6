/*
 * Writes each member through a temporary file that a rename puts in place. create() opens the
 * folder and fills a MemberFile, the caller writes to its descriptor, and then commit() or
 * discard() ends it. MemberFile::folder is only a borrowed number for folder_fd_, so a file must
 * be ended before forget() or a create() in another folder closes that descriptor.
 */
#include "member_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "stop_signals.hpp"

namespace unrar {
namespace {

// The components of a member's name: empty and "." ones passed over; false
// for a ".." one.
bool split_components(const std::string& name, std::vector<std::string>& out) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    start = end + 1;
  }
  return true;
}

int open_beneath(int at, const std::string& name) {
  int fd;
  do {
    // O_PATH with O_NOFOLLOW alone would open a symbolic link itself; O_DIRECTORY makes that fail
    // with ENOTDIR.
    fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

MemberFiles::MemberFiles(const std::string& destination)
    : destination_(::open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

MemberFiles::~MemberFiles() = default;

void MemberFiles::forget() {
  folder_fd_.reset();
  folder_.clear();
  folder_open_ = false;
}

int MemberFiles::open_folder(const std::string& folder) {
  // The flag is needed because an empty folder_ is also the valid name of the destination.
  if (folder_open_ && folder == folder_) return 0;
  forget();
  std::vector<std::string> parts;
  if (!split_components(folder, parts)) return EINVAL;
  vkcm::FileDescriptor current;
  for (const auto& part : parts) {
    const int at = current ? current.get() : destination_.get();
    int fd = open_beneath(at, part);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST means something else made the name since the first open; the second open decides
      // whether it is a folder.
      if (::mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST) return errno;
      fd = open_beneath(at, part);
    }
    // ENOTDIR: a file or a symbolic link stands where the folder goes.
    if (fd < 0) return errno;
    current = vkcm::FileDescriptor(fd);
  }
  // Without components the folder is the destination. A duplicate descriptor lets forget() close
  // folder_fd_ and leave destination_ open.
  if (!current) {
    int fd = ::fcntl(destination_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return errno;
    current = vkcm::FileDescriptor(fd);
  }
  folder_fd_ = std::move(current);
  folder_ = folder;
  folder_open_ = true;
  return 0;
}

int MemberFiles::create(const std::string& relative, mode_t mode, MemberFile& out) {
  if (!destination_) return EBADF;
  std::vector<std::string> parts;
  if (!split_components(relative, parts) || parts.empty()) return EINVAL;
  std::string folder;
  // The folder is rebuilt from the cleaned components, so "a//./b/c" and "a/b/d" both give "a/b"
  // and share the open folder.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) folder += (i ? "/" : "") + parts[i];
  if (int why = open_folder(folder); why != 0) return why;
  const std::string pid = std::to_string(::getpid());
  for (;;) {
    std::string temporary = ".unrar-" + pid + "-" + std::to_string(++counter_) + ".tmp";
    int fd;
    StopSignalsHeld held;  // a stop removes the file once it exists
    do {
      fd = ::openat(folder_fd_.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode & 0777);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) record_temporary(folder_fd_.get(), temporary.c_str());
    if (fd < 0 && errno == EEXIST) continue;  // left by another run: never touched
    if (fd < 0) return errno;
    out.file = vkcm::FileDescriptor(fd);
    out.folder = folder_fd_.get();
    out.temporary = std::move(temporary);
    out.name = parts.back();
    return 0;
  }
}

int MemberFiles::commit(MemberFile& file) {
  file.file.reset();
  // Held over the rename and clear_temporary() together, so that the recorded name and the
  // folder's content change as one step.
  StopSignalsHeld held;
  if (::renameat(file.folder, file.temporary.c_str(), file.folder, file.name.c_str()) == 0) {
    clear_temporary();
    file.temporary.clear();
    return 0;
  }
  // Saved first, as the calls in discard() may change errno.
  int why = errno;
  discard(file);
  return why;
}

void MemberFiles::discard(MemberFile& file) {
  file.file.reset();
  StopSignalsHeld held;
  // The name is empty after a successful commit() or an earlier discard(), and nothing is unlinked
  // then.
  if (!file.temporary.empty()) ::unlinkat(file.folder, file.temporary.c_str(), 0);
  clear_temporary();
  file.temporary.clear();
}

}  // namespace unrar
