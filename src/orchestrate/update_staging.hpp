#pragma once
// An update is unpacked into a staging folder beside its downloads, on the
// file system of the installed library, and its files are moved over the
// installed ones by rename only once the whole update has unpacked. What
// the move replaces is set aside first, so that a move that fails puts
// every installed file back as it was.
//
// The move is journaled: before the first rename the staging folder's
// "journal" holds every rename the move will make (written through to
// disk), and once the last rename is done a closing record follows with
// what the caller then records for the update. A run that was killed
// half-way is undone by the next run (recover); one that was killed after
// the closing record is finished by it. Nothing of a staging folder is
// removed while its journal could still be needed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace vkcm {

// The staging folder of an update's run: "{update folder}/.staging-{prod}".
// A move onto another file system (a library folder that is a link to
// another disk) stages there in a folder of the same name.
std::filesystem::path staging_root(const std::filesystem::path& update_target, std::int64_t prod_num);

// One staged entry and the path it goes to. A folder found at both is
// merged; a missing path is filled by the entry whole; anything else at the
// path is set aside and replaced, except that a file never replaces a
// folder that holds entries and a folder never replaces a file (the move
// then fails before any rename, naming the path).
struct StagedEntry {
  std::filesystem::path from;
  std::filesystem::path to;
};

// Asked before each rename of a move with its number (from 1): true stops
// the move, which is then undone (ErrorCode::Stopped).
using RenameCheck = std::function<bool(std::size_t number)>;

// What an earlier run left in a staging folder.
struct LeftMove {
  enum class Kind {
    None,    // no journal: nothing was moved
    Undone,  // a move without its closing record, now undone; the folder is gone
    Moved,   // a complete move whose record may be unfinished
  };
  Kind kind = Kind::None;
  std::string record;  // Moved: the closing record's text
};

class StagingFolder {
 public:
  // Looks at what an interrupted run left at `root` and removes nothing
  // that could still be needed: a move that had not closed is undone (each
  // moved entry back into the staging folder, each set-aside entry back
  // where nothing took its place) and then the folder is removed; a closed
  // move is answered with its record, for the caller to finish and then
  // discard(). A folder without a move (no journal) is removed. While
  // anything set aside is still there after that (an entry that cannot go
  // back, a journal that is missing, unreadable or does not name it) the
  // folder stays as it is and the error names every such file and where
  // it is kept.
  static Result<LeftMove> recover(const std::filesystem::path& root);
  // Removes a staging folder whose closed move has been recorded.
  static void discard(const std::filesystem::path& root);

  // An empty staging folder (what an earlier run unpacked there is
  // removed). Refused while a journal is there: recover() first.
  static Result<StagingFolder> create(const std::filesystem::path& root);
  StagingFolder(StagingFolder&& other) noexcept;
  StagingFolder& operator=(StagingFolder&& other) noexcept;
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  // Removes the folder, unless a move is open (moved, not yet undone or
  // finished): then it is undone first, and a move that was closed, or
  // that cannot be undone, stays for the next run.
  ~StagingFolder();

  const std::filesystem::path& root() const { return root_; }
  // Where the update's archives are unpacked.
  std::filesystem::path unpacked() const { return root_ / "unpacked"; }

  // Moves the entries into place by rename, journaled. On a failure or a
  // stop every rename done is undone and the error names the entry. After
  // success the move is open: close() it, or undo() it.
  Result<void> move(const std::vector<StagedEntry>& entries, const RenameCheck& check = {});
  // Closes the open move: the renames are flushed to disk and the closing
  // record (the caller's record of the update) is written after them.
  Result<void> close(std::string_view record);
  // Undoes the open move.
  Result<void> undo();
  // The caller has recorded the closed move: the folder goes now.
  void finish();

 private:
  explicit StagingFolder(std::filesystem::path root) : root_(std::move(root)) {}
  void remove();

  enum class MoveState { None, Open, Closed, Kept };
  std::filesystem::path root_;  // empty once moved from
  MoveState state_ = MoveState::None;
};

}  // namespace vkcm
