#include "orchestrate/update_staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "lib/file_descriptor.hpp"
#include "lib/host_text.hpp"

namespace vkcm {

namespace {

namespace fs = std::filesystem;

constexpr const char* kJournal = "journal";
// The staging folders on other file systems, one path a line in
// hexadecimal, each listed before it is made.
constexpr const char* kSatellites = "satellites";
constexpr const char* kReplaced = "replaced";
constexpr const char* kUnpacked = "unpacked";

bool exists_here(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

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

// A rename that never replaces what is at `to`: a path that something took
// meanwhile is refused (EEXIST) rather than lost.
int rename_keeping(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: the check and the rename are apart.
  if (exists_here(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// ---- the journal -----------------------------------------------------------
// One line per record: a word and its fields in hexadecimal (so any path
// fits), "aside {target} {slot}", "move {from} {to} {inode}" (the inode in
// decimal), "done {record}". A
// last line without its line feed was cut off by the end of the process
// and did not happen.

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = value(text[i]), lo = value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// One rename of a move: an installed entry set aside into its slot, or a
// staged entry moved to its place.
struct Step {
  bool aside = false;
  fs::path from;  // aside: the installed entry; move: the staged entry
  fs::path to;    // aside: its slot; move: its place
  ino_t ino = 0;  // move: the staged entry's inode, which the rename keeps
};

struct Journal {
  std::vector<Step> steps;
  std::optional<std::string> done;
};

Result<void> write_all(int fd, const std::string& text, const fs::path& path) {
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return disk_error("cannot write", path, errno);
    at += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd) != 0) return disk_error("cannot write", path, errno);
  return ok();
}

// The folder entry of a new file reaches the disk with the folder.
void sync_folder(const fs::path& folder) {
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
}

Result<std::optional<Journal>> read_journal(const fs::path& root) {
  const fs::path path = root / kJournal;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<Journal>();
    return disk_error("cannot open", path, errno);
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return disk_error("cannot read", path, errno);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  Journal journal;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string_view line(text.data() + at, end - at);
    const std::size_t blank = line.find(' ');
    const std::string_view word = line.substr(0, blank);
    const std::string_view rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    if (word == "done") {
      auto record = unhex(rest);
      if (!record) return fail(ErrorCode::Disk, "the journal " + path_text(path) + " cannot be read");
      journal.done = std::move(*record);
      continue;
    }
    const std::size_t split = rest.find(' ');
    const std::size_t split2 = split == std::string_view::npos ? split : rest.find(' ', split + 1);
    auto first = unhex(rest.substr(0, split));
    auto second = split == std::string_view::npos ? std::nullopt : unhex(rest.substr(split + 1, split2 - split - 1));
    ino_t ino = 0;
    if (split2 != std::string_view::npos)
      for (char d : rest.substr(split2 + 1)) ino = d >= '0' && d <= '9' ? ino * 10 + static_cast<ino_t>(d - '0') : 0;
    if ((word != "aside" && word != "move") || !first || !second)
      return fail(ErrorCode::Disk, "the journal " + path_text(path) + " cannot be read");
    journal.steps.push_back({word == "aside", fs::path(*first), fs::path(*second), ino});
  }
  return std::optional<Journal>(std::move(journal));
}

// Puts back what the steps did, last first, judging each by the disk: a
// staged entry that is gone was moved (and is still the entry at its place
// when the inode is the same), a slot that holds an entry was filled. A
// set-aside entry goes back only where nothing took its place. Answers
// what could not be put back (empty: all of it).
std::vector<std::string> undo_steps(const std::vector<Step>& steps) {
  std::vector<std::string> kept;
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    if (step->aside) {
      if (!exists_here(step->to)) continue;
      if (const int err = rename_keeping(step->to, step->from); err != 0)
        kept.push_back(path_text(step->from) + " (kept as " + path_text(step->to) + ": " + os_error_text(err) + ")");
    } else {
      struct stat st {};
      if (exists_here(step->from) || ::lstat(step->to.c_str(), &st) != 0) continue;
      if (step->ino != 0 && st.st_ino != step->ino) continue;  // not the moved entry
      if (const int err = rename_keeping(step->to, step->from); err != 0)
        kept.push_back(path_text(step->to) + " (cannot go back to " + path_text(step->from) + ": " +
                       os_error_text(err) + ")");
    }
  }
  return kept;
}

Error kept_error(const fs::path& root, const std::vector<std::string>& kept) {
  std::string text = "an interrupted update could not be undone; its staging folder " + path_text(root) +
                     " is kept: ";
  for (std::size_t i = 0; i < kept.size(); ++i) text += (i ? "; " : "") + kept[i];
  return fail(ErrorCode::Disk, text);
}

// The staging folders on other file systems that a move of `root` made.
// Only folders named as the staging folder itself are taken.
std::vector<fs::path> read_satellites(const fs::path& root) {
  std::vector<fs::path> out;
  FileDescriptor fd(::open((root / kSatellites).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return out;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    auto path = unhex(std::string_view(text).substr(at, end - at));
    if (path && fs::path(*path).filename() == root.filename() && fs::path(*path).is_absolute())
      out.emplace_back(*path);
  }
  return out;
}

// Every file and link under the set-aside folders of `root` and its
// satellites: what a move set aside and nothing has put back.
std::vector<fs::path> set_aside_files(const fs::path& root) {
  std::vector<fs::path> folders{root / kReplaced};
  for (const auto& satellite : read_satellites(root)) folders.push_back(satellite / kReplaced);
  std::vector<fs::path> files;
  for (const auto& folder : folders) {
    if (!is_real_folder(folder)) continue;
    std::error_code ec;
    bool any = false;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      any = true;
      if (!it->is_directory(ec) || it->is_symlink(ec)) files.push_back(it->path());
    }
    // What cannot be listed is named as a whole.
    if (ec || (!any && !fs::is_empty(folder, ec))) files.push_back(folder);
  }
  std::sort(files.begin(), files.end());
  return files;
}

Error kept_files_error(const fs::path& root, const std::string& why, const std::vector<fs::path>& files) {
  if (files.empty()) return fail(ErrorCode::Disk, why);
  std::string text = why + "; the staging folder " + path_text(root) + " is kept with the files it set aside: ";
  for (std::size_t i = 0; i < files.size(); ++i) text += (i ? ", " : "") + path_text(files[i]);
  return fail(ErrorCode::Disk, text);
}

// Removes the staging folder and its satellites: the journal first, so
// that what is left is never taken for a move to undo.
void remove_tree(const fs::path& root) {
  std::error_code ec;
  fs::remove(root / kJournal, ec);
  if (ec) {
    print_stderr_line("could not remove the staging folder " + path_text(root) + ": " + os_error_text(ec.value()));
    return;
  }
  for (const auto& satellite : read_satellites(root)) {
    fs::remove_all(satellite, ec);
    if (ec)
      print_stderr_line("could not remove the staging folder " + path_text(satellite) + ": " +
                        os_error_text(ec.value()));
  }
  fs::remove_all(root, ec);
  if (ec) print_stderr_line("could not remove the staging folder " + path_text(root) + ": " + os_error_text(ec.value()));
}

// ---- planning ----------------------------------------------------------------

class Planner {
 public:
  explicit Planner(fs::path aside) : aside_(std::move(aside)) {}

  Result<void> place(const fs::path& from, const fs::path& to) {
    if (!exists_here(to)) {
      if (errno != ENOENT) return disk_error("cannot read", to, errno);
      steps_.push_back(move_step(from, to));
      return ok();
    }
    const bool folder = is_real_folder(from);
    if (folder && is_folder_followed(to)) return merge(from, to);
    if (folder) return fail(ErrorCode::Disk, "the update puts a folder where the file " + path_text(to) + " is");
    if (is_real_folder(to) && !is_empty_folder(to))
      return fail(ErrorCode::Disk, "the update puts a file where the folder " + path_text(to) + " holds files");
    steps_.push_back({true, to, aside_ / std::to_string(set_aside_++)});
    steps_.push_back(move_step(from, to));
    return ok();
  }

  std::vector<Step> take() { return std::move(steps_); }

 private:
  Result<void> merge(const fs::path& from, const fs::path& to) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) return disk_error("cannot read", from, ec.value());
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries)
      if (auto placed = place(entry, to / entry.filename()); !placed) return placed;
    return ok();
  }

  static Step move_step(const fs::path& from, const fs::path& to) {
    struct stat st {};
    return {false, from, to, ::lstat(from.c_str(), &st) == 0 ? st.st_ino : 0};
  }

  static bool is_empty_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_empty(path, ec) && !ec;
  }

  fs::path aside_;
  unsigned long set_aside_ = 0;
  std::vector<Step> steps_;
};

Result<void> make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return disk_error("cannot create", folder, ec.value());
  return ok();
}

// Appends a line to a file of the staging folder and has it on disk.
Result<void> append_line(const fs::path& path, const std::string& line) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) return disk_error("cannot create", path, errno);
  return write_all(fd.get(), line + "\n", path);
}

// A rename never crosses file systems. A step whose place is on another
// file system than the staging folder (a library folder, or a folder in
// it, that is a link to another disk or a mount point) goes through a
// staging folder of that file system instead, made in the first folder of
// it that the move reaches: the staged entry is copied there first, and an
// installed entry is set aside there. Each such folder is listed in the
// staging folder before it is made, so that it goes with it.
Result<void> stage_on_each_file_system(const fs::path& root, std::vector<Step>& steps) {
  struct stat here {};
  if (::stat(root.c_str(), &here) != 0) return disk_error("cannot read", root, errno);
  std::map<dev_t, fs::path> satellites;
  std::size_t copies = 0;
  for (auto& step : steps) {
    const fs::path folder = (step.aside ? step.from : step.to).parent_path();
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || st.st_dev == here.st_dev) continue;
    auto found = satellites.find(st.st_dev);
    if (found == satellites.end()) {
      const fs::path satellite = folder / root.filename();
      if (auto listed = append_line(root / kSatellites, hex(satellite.native())); !listed) return listed;
      if (auto made = make_folder(satellite / kUnpacked); !made) return made;
      found = satellites.emplace(st.st_dev, satellite).first;
    }
    if (step.aside) {
      step.to = found->second / kReplaced / step.to.filename();
      continue;
    }
    const fs::path copy = found->second / kUnpacked / std::to_string(copies++);
    std::error_code ec;
    fs::copy(step.from, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec)
      return fail(ErrorCode::Disk, "cannot copy " + path_text(step.from) + " to " + path_text(copy) + ": " +
                                       os_error_text(ec.value()));
    struct stat copied {};
    if (::lstat(copy.c_str(), &copied) != 0) return disk_error("cannot read", copy, errno);
    step.from = copy;
    step.ino = copied.st_ino;
  }
  return ok();
}

// The renames of the steps, in order, each step's number counted for the
// check. A set-aside entry that is already gone is skipped.
Result<void> run_steps(const std::vector<Step>& steps, const RenameCheck& check) {
  std::size_t number = 0;
  std::set<fs::path> aside_made;
  for (const auto& step : steps) {
    if (step.aside && !exists_here(step.from)) continue;
    if (check && check(++number)) return fail(ErrorCode::Stopped, "the update's move was stopped");
    if (step.aside && aside_made.insert(step.to.parent_path()).second) {
      if (auto made = make_folder(step.to.parent_path()); !made) return made;
    }
    if (const int err = rename_keeping(step.from, step.to); err != 0)
      return fail(ErrorCode::Disk,
                  "cannot move " + path_text(step.from) + " to " + path_text(step.to) + ": " + os_error_text(err));
  }
  return ok();
}

}  // namespace

fs::path staging_root(const fs::path& update_target, std::int64_t prod_num) {
  return update_target / (".staging-" + std::to_string(prod_num));
}

Result<LeftMove> StagingFolder::recover(const fs::path& root) {
  if (!exists_here(root)) return LeftMove{};
  auto journal = read_journal(root);
  if (!journal) {
    // A journal that cannot be read cannot say where anything goes back:
    // what was set aside stays where it is.
    auto files = set_aside_files(root);
    if (!files.empty()) return kept_files_error(root, journal.error(), files);
    remove_tree(root);
    return LeftMove{};
  }
  if (*journal && (*journal)->done) return LeftMove{LeftMove::Kind::Moved, *(*journal)->done};
  std::vector<std::string> kept;
  if (*journal) kept = undo_steps((*journal)->steps);
  // Whatever is still set aside now (an entry that cannot go back, a
  // journal missing, emptied or cut short by the end of the system) is not
  // given up.
  if (auto files = set_aside_files(root); !files.empty() || !kept.empty()) {
    std::string why = !*journal ? "an interrupted update left no journal"
                      : kept.empty() ? "an interrupted update left files that its journal does not name"
                                     : kept_error(root, kept).text;
    return kept_files_error(root, why, files);
  }
  remove_tree(root);
  return LeftMove{*journal ? LeftMove::Kind::Undone : LeftMove::Kind::None, {}};
}

void StagingFolder::discard(const fs::path& root) { remove_tree(root); }

Result<StagingFolder> StagingFolder::create(const fs::path& root) {
  if (exists_here(root / kJournal))
    return fail(ErrorCode::Disk, "the staging folder " + path_text(root) + " holds the journal of an earlier move");
  remove_tree(root);
  StagingFolder folder(root);
  if (auto made = make_folder(folder.unpacked()); !made) return std::move(made).take_error();
  return folder;
}

StagingFolder::StagingFolder(StagingFolder&& other) noexcept
    : root_(std::exchange(other.root_, {})), state_(std::exchange(other.state_, MoveState::None)) {}

StagingFolder& StagingFolder::operator=(StagingFolder&& other) noexcept {
  if (this != &other) {
    remove();
    root_ = std::exchange(other.root_, {});
    state_ = std::exchange(other.state_, MoveState::None);
  }
  return *this;
}

StagingFolder::~StagingFolder() { remove(); }

void StagingFolder::remove() {
  if (root_.empty()) return;
  if (state_ == MoveState::Open) (void)undo();
  if (state_ == MoveState::None) discard(root_);
  root_.clear();
}

Result<void> StagingFolder::move(const std::vector<StagedEntry>& entries, const RenameCheck& check) {
  Planner planner(root_ / kReplaced);
  for (const auto& entry : entries)
    if (auto placed = planner.place(entry.from, entry.to); !placed) return placed;
  std::vector<Step> steps = planner.take();
  if (auto staged = stage_on_each_file_system(root_, steps); !staged) return staged;

  // Every rename is on disk in the journal before the first is made.
  std::string text;
  for (const auto& step : steps)
    text += std::string(step.aside ? "aside " : "move ") + hex(step.from.native()) + " " + hex(step.to.native()) +
            (step.aside ? "" : " " + std::to_string(step.ino)) + "\n";
  const fs::path path = root_ / kJournal;
  {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return disk_error("cannot create", path, errno);
    if (auto written = write_all(fd.get(), text, path); !written) {
      std::error_code ec;
      fs::remove(path, ec);  // nothing was renamed yet
      return written;
    }
  }
  sync_folder(root_);
  state_ = MoveState::Open;

  auto moved = run_steps(steps, check);
  if (!moved) {
    if (auto undone = undo(); !undone) return fail(moved.code(), moved.error() + "; " + undone.error());
  }
  return moved;
}

Result<void> StagingFolder::close(std::string_view record) {
  const fs::path path = root_ / kJournal;
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd) return disk_error("cannot open", path, errno);
  // The renames reach the disk before the record that says they are done,
  // on every file system the move went to.
  if (::syncfs(fd.get()) != 0) return disk_error("cannot write", path, errno);
  for (const auto& satellite : read_satellites(root_)) {
    FileDescriptor dir(::open(satellite.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::syncfs(dir.get()) != 0) return disk_error("cannot write", satellite, errno);
  }
  if (auto written = write_all(fd.get(), "done " + hex(record) + "\n", path); !written) return written;
  state_ = MoveState::Closed;
  return ok();
}

Result<void> StagingFolder::undo() {
  auto journal = read_journal(root_);
  if (!journal || !*journal) {
    state_ = MoveState::Kept;
    return journal ? fail(ErrorCode::Disk, "the journal of " + path_text(root_) + " is gone")
                   : std::move(journal).take_error();
  }
  auto kept = undo_steps((*journal)->steps);
  if (!kept.empty()) {
    state_ = MoveState::Kept;
    return kept_error(root_, kept);
  }
  std::error_code ec;
  fs::remove(root_ / kJournal, ec);
  state_ = ec ? MoveState::Kept : MoveState::None;
  if (ec) return disk_error("cannot remove", root_ / kJournal, ec.value());
  return ok();
}

void StagingFolder::finish() {
  if (state_ != MoveState::Closed) return;
  state_ = MoveState::None;
  remove();
}

}  // namespace vkcm
