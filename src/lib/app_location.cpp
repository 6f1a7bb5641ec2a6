/*
 * Reads the process's own /proc link once and keeps that first outcome, success or failure, for
 * every later caller.
 */
#include "lib/app_location.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace vkcm {
namespace {

Result<std::filesystem::path> read_self_link() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot read /proc/self/exe: " + ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  // A file replaced before anyone asked still shows its old path.
  std::string text = p.string();
  constexpr std::string_view deleted = " (deleted)";
  // The strict size test keeps a path from being cut to nothing; "/opt/app (deleted)" becomes
  // "/opt/app".
  if (text.size() > deleted.size() && text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0)
    text.resize(text.size() - deleted.size());
  return std::filesystem::path(text);
}

}  // namespace

Result<std::filesystem::path> running_executable() {
  // The language runs this initializer once even when threads race here.
  static const Result<std::filesystem::path> path = read_self_link();
  return path;
}

}  // namespace vkcm
