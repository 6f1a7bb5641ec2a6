#include "updater/installer.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/file_descriptor.hpp"
#include "lib/host_text.hpp"
#include "updater/semver.hpp"

namespace vkcm::updater {
namespace {

namespace fs = std::filesystem;


// A new, empty folder `dir/.{base}.{tag}-XXXXXX`.
Result<fs::path> make_side_folder(const fs::path& dir, const std::string& base, const char* tag) {
  std::string pattern = (dir / ("." + base + "." + tag + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return fail("cannot create " + pattern + ": " + os_error_text(errno));
  return fs::path(pattern);
}

// The installer's mark in a side folder it made.
Result<void> write_mark(const fs::path& folder) {
  const fs::path path = folder / kSideFolderMark;
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail("cannot create " + path.string() + ": " + os_error_text(errno));
  if (int err = write_all(fd.get(), "velmora-manager installer side folder\n"); err != 0)
    return fail("cannot write " + path.string() + ": " + os_error_text(err));
  return ok();
}

// A new side folder holding the installer's mark.
Result<fs::path> make_marked_side_folder(const fs::path& dir, const std::string& base, const char* tag) {
  auto folder = make_side_folder(dir, base, tag);
  if (!folder) return folder;
  if (auto r = write_mark(*folder); !r) {
    std::error_code ec;
    fs::remove_all(*folder, ec);
    return std::move(r).take_error();
  }
  return folder;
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
  // Waits for the lock.
  static Result<std::unique_ptr<InstallLock>> take(const fs::path& parent) {
    auto lock = open_folder(parent);
    if (!lock) return lock;
    while (::flock((*lock)->fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return fail("cannot lock " + parent.string() + ": " + os_error_text(errno));
    }
    return lock;
  }
  // None when another install holds the lock (or the folder cannot be opened).
  static std::unique_ptr<InstallLock> try_take(const fs::path& parent) {
    auto lock = open_folder(parent);
    if (!lock) return nullptr;
    while (::flock((*lock)->fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EINTR) return nullptr;
    }
    return std::move(*lock);
  }
  ~InstallLock() {
    if (fd_.get() >= 0) ::flock(fd_.get(), LOCK_UN);
  }

 private:
  InstallLock() = default;
  static Result<std::unique_ptr<InstallLock>> open_folder(const fs::path& parent) {
    std::unique_ptr<InstallLock> lock(new InstallLock);
    lock->fd_ = FileDescriptor(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (lock->fd_.get() < 0) return fail("cannot open " + parent.string() + ": " + os_error_text(errno));
    return lock;
  }
  FileDescriptor fd_;
};

bool has_regular_file(const fs::path& folder, const char* name) {
  struct stat st {};
  return ::lstat((folder / name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool has_marker(const fs::path& folder) { return has_regular_file(folder, kReleaseMarker); }

// The marker holds one line naming the release; a longer file is not a marker.
Result<std::string> read_marker(const fs::path& folder) {
  constexpr std::size_t kMost = 1024;
  const fs::path path = folder / kReleaseMarker;
  std::ifstream in(path, std::ios::binary);
  std::string text(kMost + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad() || !in.is_open()) return fail("cannot read " + path.string());
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMost) return fail(std::string("the release marker ") + kReleaseMarker + " is not a single line");
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Where the unpacked release is: its own folder "velmora-manager-{version}-
// {platform}" when that is all the archive holds, else the archive's top
// (releases made before they had a folder of their own).
Result<fs::path> release_root(const fs::path& staged, const ReleaseIdentity& release) {
  const std::string own = std::string(kReleaseApplication) + "-" + release.version + "-" + release.platform;
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(staged, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename() != kSideFolderMark) names.push_back(it->path().filename().string());
  if (ec) return fail("cannot read " + staged.string() + ": " + ec.message());
  struct stat st {};
  if (names.size() == 1 && names[0] == own && ::lstat((staged / own).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return staged / own;
  return staged;
}

// The release holds the executable and the marker naming what was
// announced, and exactly the files its list names (beside the installer's
// mark when it was unpacked straight into the side folder).
Result<void> check_release(const fs::path& root, bool holds_mark, const InstallOptions& options) {
  struct stat st {};
  const fs::path exe = root / options.executable_name;
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return fail("the release does not contain the application's executable \"" + options.executable_name + "\"");
  if (!has_marker(root)) return fail(std::string("the release does not contain the file ") + kReleaseMarker);
  auto marker = read_marker(root);
  if (!marker) return std::move(marker).take_error();
  if (auto r = check_release_identity(std::string("the release marker ") + kReleaseMarker, *marker, options.release);
      !r)
    return r;
  auto files = read_release_files(root, options.executable_name);
  if (!files) return std::move(files).take_error();
  if (!files->listed) return ok();
  auto extra = foreign_entries(root, *files);
  if (!extra) return std::move(extra).take_error();
  if (holds_mark) std::erase(*extra, std::string(kSideFolderMark));
  if (!extra->empty())
    return fail(std::string("the release holds entries that its file list ") + kReleaseFileList +
                " does not name as they are: " + shown_entries(*extra));
  for (const auto& [name, digest] : files->files)
    if (::lstat((root / name).c_str(), &st) != 0)
      return fail(std::string("the release lacks the file ") + shown(name) + " that its file list names");
  return ok();
}

// The installed folder holds only what its release shipped: the user's own
// files in it would be lost with the old copy, so the update is refused.
Result<ReleaseFiles> check_only_release_files(const fs::path& installed, const std::string& executable_name) {
  auto own = read_release_files(installed, executable_name);
  if (!own) return own;
  auto foreign = foreign_entries(installed, *own);
  if (!foreign) return std::move(foreign).take_error();
  if (!foreign->empty())
    return fail("the application folder " + installed.string() + " holds entries that its release did not ship: " +
                shown_entries(*foreign) + "; it is not replaced (give the application a folder of its own)");
  return own;
}

// A folder is read-only when no write bit is set at all, or when this
// process may not change its entries. The first half holds for the
// superuser too, who could write anyway: a folder that was made read-only
// on purpose is left so, whoever runs the update.
bool read_only(const fs::path& folder, const struct stat& st) {
  return (st.st_mode & 0222) == 0 || ::access(folder.c_str(), W_OK) != 0;
}

// The swap moves the whole application folder aside and the old copy must
// then be removed, which needs every folder in it to be writable: otherwise
// the old copy could not be cleaned up and would stay beside the new one.
Result<void> check_replaceable(const fs::path& installed, const struct stat& st) {
  const std::string refused = "the application folder " + installed.string() + " is read-only";
  if (read_only(installed, st)) return fail(refused + "; it is not replaced");
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(installed, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat sub {};
    if (::lstat(it->path().c_str(), &sub) != 0 || !S_ISDIR(sub.st_mode)) continue;
    if (read_only(it->path(), sub))
      return fail(refused + " (its folder " + it->path().lexically_relative(installed).string() +
                  " cannot be written); it is not replaced");
  }
  if (ec) return fail("cannot read " + installed.string() + ": " + ec.message());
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

// Removes one of the installer's side folders. A tree with a folder whose
// write bit was taken away cannot lose its entries, so on a first failure
// the owner's rights are given back to every folder in it and the removal
// is tried again: these copies are the installer's own and never run again.
void remove_side_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (!ec) return;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code e2;
    if (it->symlink_status(e2).type() == fs::file_type::directory)
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, e2);
  }
  fs::remove_all(folder, ec);
  if (ec) print_stderr_line("update: cannot remove " + path_text(folder) + ": " + ec.message());
}

// Removes the old copy of the application after the swap: only what its
// release shipped, so nothing that reached the folder in the meantime is
// lost. Marked first, so that a crash on the way leaves a folder the next
// start removes.
void remove_old_copy(const fs::path& old, const ReleaseFiles& own) {
  const bool marked = write_mark(old).ok();
  auto kept = remove_release_files(old, own);
  std::erase(kept, std::string(kSideFolderMark));
  if (marked) ::unlink((old / kSideFolderMark).c_str());
  if (!kept.empty()) {
    print_stderr_line("update: kept " + path_text(old) + ", which holds entries its release did not ship: " +
                      shown_entries(kept));
    return;
  }
  if (::rmdir(old.c_str()) != 0)
    print_stderr_line("update: cannot remove " + path_text(old) + ": " + os_error_text(errno));
}

// ".{base}.update-XXXXXX" and ".{base}.old-XXXXXX", as make_side_folder
// names them (mkdtemp fills in six letters and digits).
bool is_side_folder_name(std::string_view name, const std::string& base) {
  const std::string prefix = "." + base + ".";
  if (name.substr(0, prefix.size()) != prefix) return false;
  name.remove_prefix(prefix.size());
  for (std::string_view tag : {"update-", "old-"}) {
    if (name.substr(0, tag.size()) != tag) continue;
    const std::string_view suffix = name.substr(tag.size());
    return suffix.size() == 6 && std::all_of(suffix.begin(), suffix.end(), [](unsigned char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
  }
  return false;
}

// Side folders that an install cut short (a crash, a power loss) left
// beside the application folder: named as the installer names them, a
// folder and not a link, owned by this user and holding the installer's
// mark. A folder of the user's that only looks alike stays. Only called
// under the install lock.
void remove_stale_side_folders(const fs::path& parent, const std::string& base) {
  std::error_code ec;
  std::vector<fs::path> stale;
  for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!is_side_folder_name(it->path().filename().string(), base)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (has_regular_file(it->path(), kSideFolderMark)) stale.push_back(it->path());
  }
  for (const auto& folder : stale) remove_side_folder(folder);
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
  if (auto r = check_newer_than_installed(installed, options.release.version); !r) return r;
  auto own = check_only_release_files(installed, options.executable_name);
  if (!own) return std::move(own).take_error();
  if (auto r = check_replaceable(installed, st); !r) return r;
  auto staged = make_marked_side_folder(parent, installed.filename().string(), "update");
  if (!staged) return std::move(staged).take_error();
  RemoveOnExit cleanup(*staged);

  if (auto r = unpack_release(archive, *staged, options.limits); !r) return r;
  auto root = release_root(*staged, options.release);
  if (!root) return std::move(root).take_error();
  const bool flat = *root == *staged;
  if (auto r = check_release(*root, flat, options); !r) return r;
  if (options.before_swap)
    if (auto r = options.before_swap(*root); !r) return r;
  // The folder that becomes the application folder carries no mark.
  if (flat && ::unlink((*staged / kSideFolderMark).c_str()) != 0)
    return fail("cannot write " + staged->string() + ": " + os_error_text(errno));
  if (::chmod(root->c_str(), st.st_mode & 07777) != 0)
    return fail("cannot write " + root->string() + ": " + os_error_text(errno));

  auto old = swap_in(*root, installed, options.two_step_swap);
  if (!old) return std::move(old).take_error();
  if (flat) cleanup.release();

  // The new version is in place; the old one is no longer needed.
  remove_old_copy(*old, *own);
  if (!flat) {
    cleanup.release();
    ::unlink((*staged / kSideFolderMark).c_str());
    if (::rmdir(staged->c_str()) != 0)
      print_stderr_line("update: cannot remove " + path_text(*staged) + ": " + os_error_text(errno));
  }
  if (int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    FileDescriptor fd(dir);
    ::fsync(fd.get());
  }
  return ok();
}

Result<std::optional<std::string>> installed_version(const fs::path& install_dir) {
  if (!has_marker(install_dir)) return std::optional<std::string>{};
  auto marker = read_marker(install_dir);
  if (!marker) return std::move(marker).take_error();
  // "velmora-manager {version} {platform}"; markers of early copies lack
  // the platform.
  const std::string_view line = *marker;
  const std::string prefix = std::string(kReleaseApplication) + " ";
  if (line.substr(0, prefix.size()) != prefix)
    return fail("the installed release marker \"" + shown(line) + "\" does not name this application");
  const std::string_view rest = line.substr(prefix.size());
  return std::optional<std::string>{std::string(rest.substr(0, rest.find(' ')))};
}

Result<void> check_newer_than_installed(const fs::path& installed, const std::string& version) {
  auto on_disk = installed_version(installed);
  if (!on_disk) return std::move(on_disk).take_error();
  if (!*on_disk) return ok();
  auto offered = parse_semver(version);
  if (!offered) return fail("the release version " + shown(version) + " is not a semantic version");
  auto have = parse_semver(**on_disk);
  if (!have)
    return fail("the installed release marker names the version " + shown(**on_disk) +
                ", which is not a semantic version");
  if (compare_semver(*offered, *have) <= 0)
    return fail(ErrorCode::Refused,
                "the release " + shown(version) + " is not newer than the installed version " + shown(**on_disk));
  return ok();
}

void remove_install_leftovers(const fs::path& install_dir) {
  if (!has_marker(install_dir)) return;
  const fs::path parent = install_dir.parent_path();
  auto lock = InstallLock::try_take(parent);
  if (!lock) return;  // an install is running; it removes them itself
  remove_stale_side_folders(parent, install_dir.filename().string());
}

}  // namespace vkcm::updater
