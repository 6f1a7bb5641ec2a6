#include "orchestrate/update_staging.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "lib/host_text.hpp"

namespace vkcm {

namespace {

namespace fs = std::filesystem;

bool is_real_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_folder_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error disk_error(const std::string& what, const fs::path& path, int err) {
  return fail(ErrorCode::Disk, what + " " + path_text(path) + ": " + os_error_text(err));
}

// The renames of one move, in order, so that they can be undone.
class TreeMove {
 public:
  explicit TreeMove(fs::path aside) : aside_(std::move(aside)) {}

  Result<void> merge(const fs::path& from, const fs::path& to) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) return disk_error("cannot read", from, ec.value());
    std::sort(entries.begin(), entries.end());
    for (const auto& source : entries) {
      const fs::path target = to / source.filename();
      struct stat st {};
      const bool exists = ::lstat(target.c_str(), &st) == 0;
      if (!exists && errno != ENOENT) return disk_error("cannot read", target, errno);
      if (exists && is_real_folder(source) && is_folder_followed(target)) {
        if (auto merged = merge(source, target); !merged) return merged;
        continue;
      }
      if (exists) {
        if (auto made = make_aside(); !made) return made;
        if (auto moved = rename_step(target, aside_ / std::to_string(set_aside_++)); !moved) return moved;
      }
      if (auto moved = rename_step(source, target); !moved) return moved;
    }
    return ok();
  }

  // Puts every renamed entry back, last first.
  void undo() {
    for (auto step = done_.rbegin(); step != done_.rend(); ++step)
      if (::rename(step->second.c_str(), step->first.c_str()) != 0)
        print_stderr_line("could not put " + path_text(step->second) + " back to " + path_text(step->first) + ": " +
                          os_error_text(errno));
  }

 private:
  Result<void> make_aside() {
    if (aside_made_) return ok();
    std::error_code ec;
    fs::create_directories(aside_, ec);
    if (ec) return disk_error("cannot create", aside_, ec.value());
    aside_made_ = true;
    return ok();
  }

  Result<void> rename_step(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
      return fail(ErrorCode::Disk,
                  "cannot move " + path_text(from) + " to " + path_text(to) + ": " + os_error_text(errno));
    done_.emplace_back(from, to);
    return ok();
  }

  fs::path aside_;
  bool aside_made_ = false;
  unsigned long set_aside_ = 0;
  std::vector<std::pair<fs::path, fs::path>> done_;
};

}  // namespace

fs::path staging_root(const fs::path& update_target, std::int64_t prod_num) {
  return update_target / (".staging-" + std::to_string(prod_num));
}

Result<void> move_staged_tree(const fs::path& from, const fs::path& to, const fs::path& aside) {
  TreeMove move(aside);
  auto moved = move.merge(from, to);
  if (!moved) move.undo();
  std::error_code ec;
  if (moved) fs::remove_all(aside, ec);
  return moved;
}

Result<StagingFolder> StagingFolder::create(const fs::path& root) {
  std::error_code ec;
  fs::remove_all(root, ec);
  StagingFolder folder(root);
  fs::create_directories(folder.unpacked(), ec);
  if (ec) return disk_error("cannot create", folder.unpacked(), ec.value());
  return folder;
}

StagingFolder::StagingFolder(StagingFolder&& other) noexcept : root_(std::exchange(other.root_, {})) {}

StagingFolder& StagingFolder::operator=(StagingFolder&& other) noexcept {
  if (this != &other) {
    remove();
    root_ = std::exchange(other.root_, {});
  }
  return *this;
}

StagingFolder::~StagingFolder() { remove(); }

void StagingFolder::remove() {
  if (root_.empty()) return;
  std::error_code ec;
  fs::remove_all(root_, ec);
  if (ec) print_stderr_line("could not remove the staging folder " + path_text(root_) + ": " + os_error_text(ec.value()));
  root_.clear();
}

fs::path StagingFolder::in_destination(const fs::path& staged, const fs::path& dest) const {
  return dest / staged.lexically_relative(unpacked());
}

Result<void> StagingFolder::move_into(const fs::path& dest) const {
  return move_staged_tree(unpacked(), dest, root_ / "replaced");
}

}  // namespace vkcm
