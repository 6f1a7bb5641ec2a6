#pragma once
// Opening a file named by the page inside one folder, and nowhere else.
#include <filesystem>
#include <string>
#include <string_view>

#include "result.hpp"

namespace vkcm {

// An open descriptor, closed when dropped.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& o) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens the regular file at `absolute_path` for reading when it lies inside
// `root`: no NUL, no "..", no path outside the root, and no symbolic link on
// the way that leads out of it (resolved by the kernel beneath the root).
Result<FileDescriptor> open_confined(const std::filesystem::path& root, std::string_view absolute_path);

}  // namespace vkcm
