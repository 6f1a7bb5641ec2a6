/*
 * Opens a file for reading in two stages: the path is checked as text against the root, then the
 * kernel resolves the remainder relative to a descriptor of the root. The text checks cannot see
 * symbolic links, which is why the second stage is needed. Failures come back as a refusal with
 * its reason.
 */
#include "lib/confined_file.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vkcm {

namespace {

Error refuse(std::string_view path, std::string_view why) {
  return fail("refusing to open " + std::string(path) + ": " + std::string(why));
}

}  // namespace

Result<FileDescriptor> open_confined(const std::filesystem::path& root, std::string_view absolute_path) {
  // c_str() below would end at the NUL, so "a\0b" would be checked whole but opened as "a".
  if (absolute_path.find('\0') != std::string_view::npos) return refuse("<path with NUL>", "the path holds a NUL");
  const std::string root_text = root.lexically_normal().string();
  std::string prefix = root_text;
  // With the slash added, root /data does not match /database/x.
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  if (absolute_path.substr(0, prefix.size()) != prefix) return refuse(absolute_path, "outside the data folder");
  std::string relative(absolute_path.substr(prefix.size()));
  if (relative.empty()) return refuse(absolute_path, "not a file");
  for (const auto& part : std::filesystem::path(relative))
    if (part == "..") return refuse(absolute_path, "the path climbs out of its folder");

  FileDescriptor dir(::open(root_text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return refuse(absolute_path, std::strerror(errno));

  open_how how{};
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the file type is
  // checked.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dir.get(), relative.c_str(), &how, sizeof how));
  if (fd < 0) {
    if (errno == ENOSYS) {
      // Kernels before 5.6: walk without following any symbolic link.
      fd = ::openat(dir.get(), relative.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
      if (fd < 0) return refuse(absolute_path, std::strerror(errno));
      std::error_code ec;
      auto canonical = std::filesystem::canonical(absolute_path, ec);
      if (ec || canonical.string().rfind(prefix, 0) != 0) {
        ::close(fd);
        return refuse(absolute_path, "outside the data folder");
      }
    } else {
      // EXDEV is how the kernel reports a path that leaves the root under RESOLVE_BENEATH.
      return refuse(absolute_path, errno == EXDEV ? "outside the data folder" : std::strerror(errno));
    }
  }
  FileDescriptor file(fd);
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer is about the very file that is returned.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse(absolute_path, "not a regular file");
  // Reads block as usual from here on.
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  return file;
}

}  // namespace vkcm
