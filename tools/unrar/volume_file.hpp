#pragma once
// Positional reads of one volume through a window of 64 KiB: a block
// header and the bytes after it arrive with one read, and so do the
// headers of a run of small members.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace unrar {

class VolumeFile {
 public:
  explicit VolumeFile(const std::string& path);
  ~VolumeFile();
  VolumeFile(const VolumeFile&) = delete;
  VolumeFile& operator=(const VolumeFile&) = delete;

  // 0 when the volume is open and a regular file, else the error number
  // (EISDIR for a folder).
  int error() const { return error_; }
  std::uint64_t size() const { return size_; }
  // Exactly `n` bytes at `at`, or false.
  bool read(std::uint64_t at, void* out, std::size_t n);
  // Up to `n` bytes at `at` (fewer at the end of the volume).
  std::string read_some(std::uint64_t at, std::size_t n);

 private:
  static constexpr std::size_t kWindow = 64 * 1024;
  // Points at up to `n` bytes at `at`, `got` of them available.
  const unsigned char* view(std::uint64_t at, std::size_t n, std::size_t& got);
  void fill(std::uint64_t at, std::size_t n);

  int fd_ = -1;
  int error_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t start_ = 0;
  std::vector<unsigned char> buffer_;
};

}  // namespace unrar
