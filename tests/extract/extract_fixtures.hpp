#pragma once
// Helpers of the archive tests: the built stand-in tool, scripted fake
// tools, and an environment variable set for one test.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "temp_dir.hpp"

namespace vkcm::test {

inline std::filesystem::path standin_unrar() { return std::filesystem::path(VKCM_BIN_DIR) / "unrar"; }

// An executable shell script named `name` in `folder`.
inline std::filesystem::path fake_tool(const std::filesystem::path& folder, const std::string& body,
                                       const std::string& name = "unrar") {
  auto path = folder / name;
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }

 private:
  void set(const std::optional<std::string>& v) {
    if (v)
      ::setenv(name_, v->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace vkcm::test
