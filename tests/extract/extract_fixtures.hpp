#pragma once
// Helpers of the archive tests: the built stand-in tool and runs of it, scripted fake
// tools, and an environment variable set for one test.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/child_process.hpp"
#include "temp_dir.hpp"

namespace vkcm::test {

inline std::filesystem::path standin_unrar() { return std::filesystem::path(VKCM_BIN_DIR) / "unrar"; }

// One run of a program as a child: its exit code (-1 when it did not
// exit normally) and both outputs.
struct ToolRun {
  int code = -1;
  std::string out;
  std::string err;
};

inline ToolRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
  ToolRun run;
  auto child = ChildProcess::spawn(program, args);
  if (!child.ok()) {
    run.err = child.error();
    return run;
  }
  if (auto output = child->read_both(); output.ok()) {
    run.out = std::move(output->out);
    run.err = std::move(output->err);
  }
  if (auto status = child->wait(); status.ok() && status->exited) run.code = status->code;
  return run;
}

inline ToolRun run_unrar(const std::vector<std::string>& args) { return run_program(standin_unrar(), args); }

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
