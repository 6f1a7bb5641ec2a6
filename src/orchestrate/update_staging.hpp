#pragma once
// An update is unpacked into a staging folder beside its downloads, on the
// file system of the installed library, and its files are moved over the
// installed ones by rename only once the whole update has unpacked. What
// the move replaces is set aside first, so that a move that fails puts
// every installed file back as it was.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "lib/result.hpp"

namespace vkcm {

// The staging folder of an update's run: "{update folder}/.staging-{prod}".
std::filesystem::path staging_root(const std::filesystem::path& update_target, std::int64_t prod_num);

// Moves every entry under `from` to the same place under `to` by rename: a
// folder found in both is merged, anything else replaces what is there. A
// replaced entry is first renamed into `aside`. When a rename fails, every
// rename done is undone in reverse order, so `to` is left as it was, and
// the error names the entry. `aside` is removed after a move that
// succeeded.
Result<void> move_staged_tree(const std::filesystem::path& from, const std::filesystem::path& to,
                              const std::filesystem::path& aside);

// A run's staging folder: made empty when created (what an earlier run
// left there is removed first) and removed with all it holds when its
// owner goes, whether the update was moved into place, failed or paused.
class StagingFolder {
 public:
  static Result<StagingFolder> create(const std::filesystem::path& root);
  StagingFolder(StagingFolder&& other) noexcept;
  StagingFolder& operator=(StagingFolder&& other) noexcept;
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder();

  // Where the update's archives are unpacked.
  std::filesystem::path unpacked() const { return root_ / "unpacked"; }
  // A path under unpacked() as the same path under `dest`.
  std::filesystem::path in_destination(const std::filesystem::path& staged, const std::filesystem::path& dest) const;
  // Moves what was unpacked over `dest` (move_staged_tree).
  Result<void> move_into(const std::filesystem::path& dest) const;

 private:
  explicit StagingFolder(std::filesystem::path root) : root_(std::move(root)) {}
  void remove();
  std::filesystem::path root_;  // empty once moved from
};

}  // namespace vkcm
