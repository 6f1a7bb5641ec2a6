#include "updater/installer.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "lib/file_descriptor.hpp"
#include "lib/host_text.hpp"

namespace vkcm::updater {
namespace {

namespace fs = std::filesystem;


// A new, empty folder `dir/.{base}.{tag}-XXXXXX`.
Result<fs::path> make_side_folder(const fs::path& dir, const std::string& base, const char* tag) {
  std::string pattern = (dir / ("." + base + "." + tag + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return fail("cannot create " + pattern + ": " + os_error_text(errno));
  return fs::path(pattern);
}

// Removes a folder tree when dropped, unless released.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path p) : path_(std::move(p)) {}
  ~RemoveOnExit() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

// Process-wide and across processes: an exclusive lock on the folder that
// holds the application folder (flock on separate opens conflicts even
// within one process, so this serialises threads too).
class InstallLock {
 public:
  static Result<std::unique_ptr<InstallLock>> take(const fs::path& parent) {
    std::unique_ptr<InstallLock> lock(new InstallLock);
    lock->fd_ = FileDescriptor(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (lock->fd_.get() < 0) return fail("cannot open " + parent.string() + ": " + os_error_text(errno));
    while (::flock(lock->fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return fail("cannot lock " + parent.string() + ": " + os_error_text(errno));
    }
    return lock;
  }
  ~InstallLock() {
    if (fd_.get() >= 0) ::flock(fd_.get(), LOCK_UN);
  }

 private:
  InstallLock() = default;
  FileDescriptor fd_;
};

bool has_marker(const fs::path& folder) {
  struct stat st {};
  return ::lstat((folder / kReleaseMarker).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<void> check_release(const fs::path& staged, const std::string& executable_name) {
  struct stat st {};
  const fs::path exe = staged / executable_name;
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return fail("the release does not contain the application's executable \"" + executable_name + "\"");
  if (!has_marker(staged)) return fail(std::string("the release does not contain the file ") + kReleaseMarker);
  return ok();
}

// Puts `staged` in place of `installed`; afterwards the old version is at the
// answered path. On failure `installed` is as it was.
Result<fs::path> swap_in(const fs::path& staged, const fs::path& installed, bool two_step) {
  if (!two_step) {
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) return staged;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
      return fail("cannot replace " + installed.string() + ": " + os_error_text(errno));
  }
  // The file system cannot exchange two folders: move the old one aside,
  // then the new one in, and move the old one back if that fails.
  auto aside = make_side_folder(installed.parent_path(), installed.filename().string(), "old");
  if (!aside) return aside;
  if (::rename(installed.c_str(), aside->c_str()) != 0) {
    int err = errno;
    ::rmdir(aside->c_str());
    return fail("cannot replace " + installed.string() + ": " + os_error_text(err));
  }
  if (::rename(staged.c_str(), installed.c_str()) != 0) {
    int err = errno;
    if (::rename(aside->c_str(), installed.c_str()) != 0)
      std::fprintf(stderr, "update: cannot move %s back to %s: %s\n", aside->c_str(), installed.c_str(),
                   std::strerror(errno));
    return fail("cannot replace " + installed.string() + ": " + os_error_text(err));
  }
  return *aside;
}

// Side folders that an install cut short (a crash, a power loss) left
// beside the application folder. Only called under the install lock.
void remove_stale_side_folders(const fs::path& parent, const std::string& base) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool ours = name.rfind("." + base + ".update-", 0) == 0 || name.rfind("." + base + ".old-", 0) == 0;
    std::error_code e2;
    if (ours && it->is_directory(e2) && !it->is_symlink(e2)) fs::remove_all(it->path(), e2);
  }
}

}  // namespace

Result<void> install_release(std::string_view archive, const InstallOptions& options) {
  const fs::path installed = options.install_dir;
  const fs::path parent = installed.parent_path();
  struct stat st {};
  if (::lstat(installed.c_str(), &st) != 0)
    return fail("cannot open " + installed.string() + ": " + os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail("the application folder " + installed.string() + " is not a folder");
  if (!has_marker(installed))
    return fail("the application folder " + installed.string() + " was not installed from a release (it has no " +
                kReleaseMarker + "); it is not replaced");

  static std::mutex in_process;
  std::lock_guard guard(in_process);
  auto lock = InstallLock::take(parent);
  if (!lock) return std::move(lock).take_error();

  remove_stale_side_folders(parent, installed.filename().string());
  auto staged = make_side_folder(parent, installed.filename().string(), "update");
  if (!staged) return std::move(staged).take_error();
  RemoveOnExit cleanup(*staged);

  if (auto r = unpack_release(archive, *staged, options.limits); !r) return r;
  if (auto r = check_release(*staged, options.executable_name); !r) return r;
  if (options.before_swap)
    if (auto r = options.before_swap(*staged); !r) return r;
  if (::chmod(staged->c_str(), st.st_mode & 07777) != 0)
    return fail("cannot write " + staged->string() + ": " + os_error_text(errno));

  auto old = swap_in(*staged, installed, options.two_step_swap);
  if (!old) return std::move(old).take_error();
  cleanup.release();

  // The new version is in place; the old one is no longer needed.
  std::error_code ec;
  fs::remove_all(*old, ec);
  if (ec) std::fprintf(stderr, "update: cannot remove the previous version at %s: %s\n", old->c_str(), ec.message().c_str());
  if (int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    FileDescriptor fd(dir);
    ::fsync(fd.get());
  }
  return ok();
}

}  // namespace vkcm::updater
