#pragma once
// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes away.
#include <filesystem>
#include <string>

namespace vkcm::test {

class TempDir {
 public:
  TempDir();
  // A folder under `base` (another file system than the usual one).
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whole file as bytes; writing creates parent folders.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace vkcm::test
