/*
 * Serves reads at any offset from one buffered window. Both read functions go through view, which
 * clips the request to the file size and calls fill when the window does not cover it. A failed
 * open or a folder leaves the size at 0, so view then returns nothing without touching the
 * descriptor.
 */
#include "volume_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace unrar {

VolumeFile::VolumeFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    error_ = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error_ = EISDIR;
  } else {
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
}

VolumeFile::~VolumeFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool VolumeFile::read(std::uint64_t at, void* out, std::size_t n) {
  std::size_t got = 0;
  const unsigned char* p = view(at, n, got);
  if (got < n) return false;
  std::memcpy(out, p, n);
  return true;
}

std::string VolumeFile::read_some(std::uint64_t at, std::size_t n) {
  std::size_t got = 0;
  const unsigned char* p = view(at, n, got);
  return std::string(reinterpret_cast<const char*>(p), got);
}

const unsigned char* VolumeFile::view(std::uint64_t at, std::size_t n, std::size_t& got) {
  if (at >= size_ || n == 0) {
    got = 0;
    return buffer_.data();
  }
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - at));
  // With a full window loaded at 100, a 20-byte request at 60000 is served from offset 59900; one
  // before 100 reloads. A reload invalidates pointers returned earlier.
  if (at < start_ || at - start_ + n > buffer_.size()) fill(at, std::max(n, kWindow));
  std::size_t offset = static_cast<std::size_t>(at - start_);
  got = std::min(n, buffer_.size() - offset);
  return buffer_.data() + offset;
}

void VolumeFile::fill(std::uint64_t at, std::size_t n) {
  buffer_.resize(n);
  std::size_t got = 0;
  // pread may deliver less than asked, so this repeats until the window is full, the file ends or
  // an error occurs.
  while (got < n) {
    ssize_t r = ::pread(fd_, buffer_.data() + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  buffer_.resize(got);
  start_ = at;
}

}  // namespace unrar
