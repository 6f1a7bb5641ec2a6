#include "set_extraction.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "data_check.hpp"
#include "member_files.hpp"
#include "rar_records.hpp"
#include "tool_output.hpp"

namespace fs = std::filesystem;

namespace unrar {
namespace {

constexpr std::size_t kReadBlock = 64 * 1024;

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadCloser>;
using Writer = std::unique_ptr<archive, WriteCloser>;

// libarchive's text for the last error of `a`, or `fallback`.
std::string archive_error(archive* a, const char* fallback) {
  const char* text = archive_error_string(a);
  return text ? text : fallback;
}

std::string entry_name(archive_entry* e) {
  const char* n = archive_entry_pathname_utf8(e);
  if (!n) n = archive_entry_pathname(e);
  return n ? n : "";
}

bool has_dot_dot(const fs::path& p) {
  for (const auto& part : p)
    if (part == "..") return true;
  return false;
}

// Why an entry may not be written, or none. Links may not lead anywhere
// but down: no absolute target and no ".." in it, even one that would
// stay inside.
std::optional<std::string> refusal(archive_entry* e, const std::string& name) {
  if (name.empty()) return "empty name";
  if (name.front() == '/') return "absolute path";
  if (has_dot_dot(name)) return "path leads out of the destination";
  if (const char* hard = archive_entry_hardlink(e)) {
    std::string h = hard;
    if (h.empty() || h.front() == '/' || has_dot_dot(h)) return "hard link leads out of the destination";
  }
  if (archive_entry_filetype(e) == AE_IFLNK) {
    const char* target = archive_entry_symlink(e);
    std::string t = target ? target : "";
    if (t.empty() || t.front() == '/' || has_dot_dot(t)) return "symbolic link leads out of the destination";
  }
  return std::nullopt;
}

// Writes all `n` bytes at `at`, again after an interruption or a short
// write. Answers 0, or the error number (ENOSPC when the system took
// nothing).
int pwrite_all(int fd, const char* p, std::size_t n, off_t at) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return w < 0 ? errno : ENOSPC;
    p += w;
    at += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

// The volumes of a set from one of them on, as libarchive reads them: one
// stream of each volume's bytes up to the end of its end-of-archive header
// (bytes after it are not the set's), then, when the last one ends with
// that header, a run of zeros. libarchive's RAR 5 reader looks ahead for
// the next block by hundreds of bytes: across separate files it cannot
// look past a small volume's end, within one stream it can; the zeros give
// the last volume the same room. A volume cut short ends the stream where
// it ends.
class VolumeStream {
 public:
  VolumeStream(std::vector<std::string> paths, std::vector<std::uint64_t> lengths, bool zeros_after)
      : paths_(std::move(paths)), lengths_(std::move(lengths)), buffer_(kReadBlock), zeros_sent_(!zeros_after) {}
  ~VolumeStream() { close_current(); }
  VolumeStream(const VolumeStream&) = delete;
  VolumeStream& operator=(const VolumeStream&) = delete;

  static la_ssize_t read(archive* a, void* self, const void** out) {
    return static_cast<VolumeStream*>(self)->next(a, out);
  }

 private:
  static constexpr std::size_t kTrailingZeros = 4096;

  void close_current() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  la_ssize_t next(archive* a, const void** out) {
    while (at_ < paths_.size()) {
      if (fd_ < 0) {
        fd_ = ::open(paths_[at_].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
          archive_set_error(a, errno, "Cannot open %s: %s", paths_[at_].c_str(), std::strerror(errno));
          return -1;
        }
        offset_ = 0;
      }
      const std::uint64_t left = lengths_[at_] - std::min(offset_, lengths_[at_]);
      if (left == 0) {
        close_current();
        ++at_;
        continue;
      }
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size()));
      ssize_t got = ::pread(fd_, buffer_.data(), want, static_cast<off_t>(offset_));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        archive_set_error(a, errno, "Cannot read %s: %s", paths_[at_].c_str(), std::strerror(errno));
        return -1;
      }
      if (got == 0) {  // shorter than when its headers were read
        close_current();
        ++at_;
        continue;
      }
      offset_ += static_cast<std::uint64_t>(got);
      *out = buffer_.data();
      return got;
    }
    if (zeros_sent_) return 0;
    zeros_sent_ = true;
    std::fill(buffer_.begin(), buffer_.begin() + kTrailingZeros, '\0');
    *out = buffer_.data();
    return static_cast<la_ssize_t>(kTrailingZeros);
  }

  std::vector<std::string> paths_;
  std::vector<std::uint64_t> lengths_;
  std::vector<char> buffer_;
  std::size_t at_ = 0;
  int fd_ = -1;
  std::uint64_t offset_ = 0;
  bool zeros_sent_;
};

class Progress {
 public:
  explicit Progress(std::uint64_t total) : total_(total) {}
  void add(std::uint64_t n) { done_ += n; }
  int percent() const {
    if (total_ == 0) return 100;
    return static_cast<int>(std::min<std::uint64_t>(100, done_ * 100 / total_));
  }
  // Prints the percentage (each member's first print, then when it
  // changed); the output goes out when the value differs from the one last
  // sent, so a run of small members costs one write per percent.
  void show(bool first) {
    int p = percent();
    if (!first && p == shown_) return;
    char buf[16];
    std::snprintf(buf, sizeof buf, first ? "%3d%%" : "\b\b\b\b%3d%%", p);
    out(buf);
    shown_ = p;
    if (p != sent_) {
      std::fflush(stdout);
      sent_ = p;
    }
  }

 private:
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  int shown_ = -1;
  int sent_ = -1;
};

// One `x` run over a set: writes each member below the working folder (the
// destination), prints its line and the running percentage, and counts
// the errors for the exit code.
class Extraction {
 public:
  // `opened`: the set's volumes as libarchive opens them (the working
  // folder is the destination already).
  Extraction(SetRecords set, std::vector<std::string> opened, std::string shown, const fs::path& dest)
      : set_(std::move(set)),
        opened_(std::move(opened)),
        disk_(disk_writer()),
        files_("."),
        progress_(total_size(set_)),
        shown_(std::move(shown)),
        prefix_(dest.string()) {
    if (!prefix_.empty() && prefix_.back() != '/') prefix_ += '/';
  }

  // Every member in turn, until the end of the set or an error that
  // leaves nothing more to read. libarchive's RAR 4 reader ends a set at
  // the first volume end that no member continues over; the reading then
  // starts again at the volume where the next member begins (which opens
  // with that member). A solid set cannot be started again in the middle.
  void run() {
    if (set_.problem) note(problem_exit_code(*set_.problem), set_.problem->line());
    std::size_t start = 0;
    while (start < set_.usable) {
      if (!open_from(start) || !read_members()) return;
      if (next_member_ >= set_.members.size()) return;
      const Member& m = set_.members[next_member_];
      if (!m.opens_volume || m.volume <= start || m.volume >= set_.usable) return;
      if (set_.solid || m.solid) {
        note(kFatal, shown_ + ": cannot unpack " + m.name + " and the members after it: the solid set goes on with it in " +
                         set_.volumes[m.volume] + ", after a volume end that no member continues over");
        return;
      }
      start = m.volume;
    }
  }

  // The closing line and the exit code. Once every member was reached, the
  // volumes after the last member's first one were read for its data.
  int finish() {
    const std::size_t total = set_.members.size();
    if (next_member_ >= total && set_.usable > 0) enter_volumes_through(set_.usable - 1);
    if (next_member_ < total) {
      note(kData, shown_ + ": " + std::to_string(total - next_member_) + " of " + std::to_string(total) +
                      " members were not reached, from " + set_.members[next_member_].name + " on");
    } else if (errors_ == 0 && written_ != total) {
      note(kFatal, shown_ + ": " + std::to_string(written_) + " of " + std::to_string(total) + " members written");
    }
    if (errors_ == 0) {
      out("All OK\n");
      return kOk;
    }
    err("Total errors: " + std::to_string(errors_) + "\n");
    return code_ == kOk ? kData : code_;
  }

 private:
  enum class Next { Go, Stop };

  struct Entry {
    archive_entry* entry;
    std::string name;       // as the archive names it
    std::string disk_name;  // as libarchive names it on disk, relative to the destination
    std::string shown;      // as the output shows it, below the destination as given
    bool has_data;          // a regular file with data of its own (no hard link)
    MemberFile file;        // its file while it is written
  };

  static Writer disk_writer() {
    Writer disk(archive_write_disk_new());
    archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    return disk;
  }

  // The unpacked size of all files with a record, for the percentage.
  static std::uint64_t total_size(const SetRecords& set) {
    std::uint64_t total = 0;
    for (const auto& m : set.members) {
      std::uint64_t size = m.kind == MemberKind::File ? m.record.size.value_or(0) : 0;
      total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    }
    return total;
  }

  // A problem of the archive's data outweighs one of the local disk in the
  // exit code: the caller fetches an archive again only for the former.
  static bool local_problem(int c) { return c == kCreate || c == kWrite; }

  void note(int c, const std::string& text) {
    err(text + "\n");
    ++errors_;
    if (code_ == kOk || c == kFatal || (local_problem(code_) && !local_problem(c))) code_ = c;
  }

  // "Extracting from {volume}" for each volume up to `index` not yet
  // reported: the volumes read, in order.
  void enter_volumes_through(std::size_t index) {
    for (; entered_ <= index && entered_ < set_.usable; ++entered_)
      out("\nExtracting from " + set_.volumes[entered_] + "\n\n");
  }

  // libarchive over the usable volumes from `start` on, as one stream.
  bool open_from(std::size_t start) {
    reader_.reset();  // before the stream it reads
    std::vector<std::string> paths(opened_.begin() + static_cast<std::ptrdiff_t>(start),
                                   opened_.begin() + static_cast<std::ptrdiff_t>(set_.usable));
    std::vector<std::uint64_t> lengths(set_.lengths.begin() + static_cast<std::ptrdiff_t>(start),
                                       set_.lengths.begin() + static_cast<std::ptrdiff_t>(set_.usable));
    stream_ = std::make_unique<VolumeStream>(std::move(paths), std::move(lengths), set_.ended[set_.usable - 1]);
    reader_.reset(archive_read_new());
    archive* a = reader_.get();
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
    // Reads of 64 KiB: each block is written out while it is still in the
    // processor's cache (with 1 MiB reads unpacking took a third longer).
    if (archive_read_open(a, stream_.get(), nullptr, &VolumeStream::read, nullptr) != ARCHIVE_OK) {
      note(kOpen, "Cannot open " + set_.volumes[start] + ": " + archive_error(a, "unreadable"));
      return false;
    }
    return true;
  }

  // The members libarchive gives until its end of the set; false after an
  // error that leaves nothing more to read.
  bool read_members() {
    archive* a = reader_.get();
    for (;;) {
      archive_entry* e = nullptr;
      int r = archive_read_next_header(a, &e);
      if (r == ARCHIVE_EOF) return true;
      if (r < ARCHIVE_WARN) {
        note(r == ARCHIVE_FATAL ? kFatal : kData, shown_ + ": " + archive_error(a, "damaged archive"));
        if (r == ARCHIVE_FATAL) return false;
        continue;
      }
      if (member(e) == Next::Stop) return false;
    }
  }

  // Passes over the rest of the member's data.
  Next skip_data() { return archive_read_data_skip(reader_.get()) == ARCHIVE_FATAL ? Next::Stop : Next::Go; }

  // A member whose file failed: its temporary file goes (what stood at its
  // path stays), its line ends.
  void fail_file(Entry& m, int c, const std::string& text) {
    check_.wait();
    files_.discard(m.file);
    out("\n");
    note(c, text);
  }

  // One member: written whole, or refused or failed with its error noted.
  Next member(archive_entry* e) {
    Entry m{e, entry_name(e), {}, {}, archive_entry_filetype(e) == AE_IFREG && !archive_entry_hardlink(e), {}};
    // Members come in the same order from libarchive as in the headers.
    const std::size_t index = next_member_++;
    const Member* record = index < set_.members.size() ? &set_.members[index] : nullptr;
    if (!record) {
      note(kData, m.name + ": not among the members the archive's headers list");
      return skip_data();
    }
    if (m.has_data != (record->kind == MemberKind::File)) {
      note(kData, m.name + ": the archive's checksum records do not match its members");
      return skip_data();
    }
    if (auto why = refusal(e, m.name)) {
      note(kData, "Refusing " + m.name + ": " + *why);
      if (archive_entry_filetype(e) == AE_IFREG && archive_entry_size(e) > 0)
        progress_.add(static_cast<std::uint64_t>(archive_entry_size(e)));  // counted as passed
      return skip_data();
    }
    const char* native = archive_entry_pathname(e);
    m.disk_name = native ? native : m.name;
    m.shown = prefix_ + m.name;
    enter_volumes_through(record->volume);
    out(std::string(archive_entry_filetype(e) == AE_IFDIR ? "Creating    " : "Extracting  ") + m.shown + "  ");
    // A regular file is written under a temporary name beside its path;
    // folders and links go through libarchive, which creates the folders on
    // the way.
    if (!m.has_data) return create_through_libarchive(m);
    if (int why = files_.create(m.disk_name, archive_entry_perm(e), m.file); why != 0) {
      out("\n");
      note(kCreate, "Cannot create " + m.shown + ": " + std::strerror(why));
      return skip_data();
    }
    progress_.show(true);
    if (record->record.size && archive_entry_size_is_set(e) &&
        *record->record.size != static_cast<std::uint64_t>(archive_entry_size(e))) {
      fail_file(m, kData, m.shown + ": the archive's checksum records do not match its members");
      return skip_data();
    }
    return write_file(m, record->record);
  }

  // Creates a folder or link through libarchive's disk writer.
  Next create_through_libarchive(Entry& m) {
    files_.forget();
    if (archive_write_header(disk_.get(), m.entry) < ARCHIVE_WARN ||
        archive_write_finish_entry(disk_.get()) < ARCHIVE_WARN) {
      out("\n");
      note(kCreate, "Cannot create " + m.shown + ": " + archive_error(disk_.get(), "error"));
      return skip_data();
    }
    progress_.show(true);
    out("\b\b\b\b  OK \n");
    ++written_;
    return Next::Go;
  }

  // Writes the member's data, checked against its record, then its times;
  // the file takes its place only when all of it is there and closes
  // cleanly.
  Next write_file(Entry& m, const FileRecord& record) {
    check_.start(record);
    std::uint64_t written = 0;
    if (!copy_data(m, written)) return code_ == kFatal ? Next::Stop : Next::Go;
    archive_entry* e = m.entry;
    // libarchive ends a file quietly when a following volume is missing:
    // the bytes written must be the entry's size.
    if (archive_entry_size_is_set(e) && written != static_cast<std::uint64_t>(archive_entry_size(e))) {
      fail_file(m, kData, m.shown + ": unexpected end of archive (" + std::to_string(written) + " of " +
                              std::to_string(archive_entry_size(e)) + " bytes); is a volume missing?");
      return Next::Go;
    }
    if (auto bad = check_.mismatch()) {
      fail_file(m, kData, m.shown + ": " + *bad);
      return Next::Go;
    }
    if (archive_entry_mtime_is_set(e)) {
      struct timespec times[2];
      times[1] = {static_cast<time_t>(archive_entry_mtime(e)), archive_entry_mtime_nsec(e)};
      times[0] = archive_entry_atime_is_set(e)
                     ? timespec{static_cast<time_t>(archive_entry_atime(e)), archive_entry_atime_nsec(e)}
                     : times[1];
      ::futimens(m.file.file.get(), times);
    }
    if (int why = m.file.file.close_checked(); why != 0) {
      fail_file(m, kWrite, "Cannot write " + m.shown + ": " + std::strerror(why));
      return Next::Go;
    }
    // A folder at the member's path is never replaced.
    if (int why = files_.commit(m.file); why != 0) {
      out("\n");
      note(kCreate, "Cannot create " + m.shown + ": " + std::strerror(why));
      return Next::Go;
    }
    out("\b\b\b\b  OK \n");
    ++written_;
    return Next::Go;
  }

  // The member's data blocks into its file, each checked as it is
  // written; `written` counts the bytes. False when a read or a write
  // failed (the member's error noted).
  bool copy_data(Entry& m, std::uint64_t& written) {
    archive* a = reader_.get();
    const int fd = m.file.file.get();
    for (;;) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int rr = archive_read_data_block(a, &buf, &size, &offset);
      if (rr == ARCHIVE_EOF) return true;
      // A checksum mismatch or a damaged or missing volume ends the file
      // here; libarchive answers it as a warning or worse.
      if (rr != ARCHIVE_OK) {
        fail_file(m, rr == ARCHIVE_FATAL ? kFatal : kData,
                  m.shown + ": " + archive_error(a, "damaged data") +
                      " (the archive is damaged, or a volume is truncated or missing)");
        return false;
      }
      check_.add(buf, size);
      if (int why = pwrite_all(fd, static_cast<const char*>(buf), size, static_cast<off_t>(offset)); why != 0) {
        fail_file(m, kWrite, "Cannot write " + m.shown + ": " + std::strerror(why));
        return false;
      }
      check_.wait();  // the block is libarchive's until the next read
      written += size;
      progress_.add(size);
      progress_.show(false);
    }
  }

  const SetRecords set_;
  const std::vector<std::string> opened_;
  std::unique_ptr<VolumeStream> stream_;  // what reader_ reads: declared first, destroyed after it
  Reader reader_;
  std::size_t next_member_ = 0;  // the index of the next member libarchive gives
  std::size_t written_ = 0;      // members written whole
  std::size_t entered_ = 0;      // volumes reported as read
  DataCheck check_;
  Writer disk_;
  MemberFiles files_;
  Progress progress_;
  const std::string shown_;
  std::string prefix_;
  int errors_ = 0;
  int code_ = kOk;
};

// Creates the destination and makes it the working folder: the names the
// members are written under are relative to it.
bool enter_destination(const fs::path& dest) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec || ::chdir(dest.c_str()) != 0) {
    err("Cannot create " + dest.string() + ": " + (ec ? ec.message() : std::strerror(errno)) + "\n");
    return false;
  }
  return true;
}

}  // namespace

int extract_set(const std::string& first, const fs::path& dest) {
  // The one pass over the headers: the volumes, the members and what each
  // member's data must match.
  SetRecords set = read_set_records(first);
  if (auto code = report_first_volume_problem(set.problem)) return *code;
  std::vector<std::string> opened;
  for (const auto& v : set.volumes) opened.push_back(fs::absolute(v).string());  // the working folder changes
  if (!enter_destination(dest)) return kCreate;
  for (const auto& notice : set.notices) err(notice + "\n");
  Extraction extraction(std::move(set), std::move(opened), first, dest);
  extraction.run();
  return extraction.finish();
}

}  // namespace unrar
