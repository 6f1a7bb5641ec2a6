// A small RAR lister and extractor on libarchive, speaking the classic
// command lines:
//   unrar lt [-p-] [-c-] [--] <archive>           technical listing
//   unrar x [-o+] [-p-] [--] <archive> [<dest>]    extract with full paths
// Given the first volume of a multi-volume set it reads the following ones
// (name.partN.rar, or name.rar then name.r00, name.r01, ...). It never reads
// standard input. Exit codes: 0 full success, 2 fatal error, 3 damaged or
// truncated data or a checksum mismatch, 5 write error (disk full, I/O
// error), 6 cannot open, 7 bad command line, 9 cannot create, 10 not a RAR
// archive. Errors go to standard error. A file whose data fails its
// checksum or cannot be written completely is removed again.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/file_descriptor.hpp"  // header-only: the tool links nothing of the application
#include "data_check.hpp"
#include "direct_files.hpp"
#include "rar_records.hpp"

namespace fs = std::filesystem;
using vkcm::FileDescriptor;

namespace {

constexpr std::size_t kReadBlock = 64 * 1024;

enum Exit { kOk = 0, kFatal = 2, kData = 3, kWrite = 5, kOpen = 6, kUsage = 7, kCreate = 9, kNotRar = 10 };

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

// Standard output is buffered (see main) and flushed when the running
// percentage changes, before an error text, and at the end.
void out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }
void err(const std::string& s) {
  std::fflush(stdout);
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

int usage() {
  err("usage: unrar lt [-p-] [-c-] [--] <archive>\n       unrar x [-o+] [-p-] [--] <archive> [<destination>]\n");
  return kUsage;
}

bool exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The volumes of the set that starts at `first`, in order.
std::vector<std::string> volumes_of(const fs::path& first) {
  std::vector<std::string> vols{first.string()};
  std::string name = first.string();
  std::smatch m;
  static const std::regex part(R"(^(.*\.part)([0-9]+)(\.rar)$)", std::regex::icase);
  if (std::regex_match(name, m, part)) {
    std::size_t width = m[2].length();
    for (unsigned long n = std::stoul(m[2].str()) + 1;; ++n) {
      std::string num = std::to_string(n);
      if (num.size() < width) num.insert(0, width - num.size(), '0');
      std::string next = m[1].str() + num + m[3].str();
      if (!exists(next)) break;
      vols.push_back(next);
    }
    return vols;
  }
  if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".rar") == 0) {
    std::string stem = name.substr(0, name.size() - 4);
    for (int n = 0; n < 1000; ++n) {
      char suffix[8];
      std::snprintf(suffix, sizeof suffix, ".r%02d", n);
      std::string next = stem + suffix;
      if (!exists(next)) break;
      vols.push_back(next);
    }
  }
  return vols;
}

struct Opened {
  Reader reader;
  int code = kOk;
};

// Opens the set; not-a-RAR and unreadable first volumes are reported here.
Opened open_set(const std::vector<std::string>& vols, const std::string& shown) {
  FileDescriptor first(::open(vols[0].c_str(), O_RDONLY | O_CLOEXEC));
  if (!first) {
    err("Cannot open " + shown + ": " + std::strerror(errno) + "\n");
    return {nullptr, kOpen};
  }
  struct stat st {};
  bool is_dir = ::fstat(first.get(), &st) == 0 && S_ISDIR(st.st_mode);
  first.reset();
  if (is_dir) {
    err("Cannot open " + shown + ": " + std::strerror(EISDIR) + "\n");
    return {nullptr, kOpen};
  }
  Reader a(archive_read_new());
  archive_read_support_format_rar(a.get());
  archive_read_support_format_rar5(a.get());
  std::vector<const char*> names;
  for (const auto& v : vols) names.push_back(v.c_str());
  names.push_back(nullptr);
  // Reads of 64 KiB: each block is written out while it is still in the
  // processor's cache (with 1 MiB reads unpacking took a third longer).
  if (archive_read_open_filenames(a.get(), names.data(), kReadBlock) != ARCHIVE_OK) {
    std::string why = archive_error(a.get(), "");
    if (archive_errno(a.get()) == EILSEQ /* file format */ || why.find("Unrecognized") != std::string::npos) {
      out(shown + " is not RAR archive\n");
      err(shown + " is not RAR archive\n");
      return {nullptr, kNotRar};
    }
    err("Cannot open " + shown + ": " + why + "\n");
    return {nullptr, kOpen};
  }
  return {std::move(a), kOk};
}

std::string entry_name(archive_entry* e) {
  const char* n = archive_entry_pathname_utf8(e);
  if (!n) n = archive_entry_pathname(e);
  return n ? n : "";
}

std::string type_text(archive_entry* e) {
  if (archive_entry_hardlink(e)) return "Hard link";
  switch (archive_entry_filetype(e)) {
    case AE_IFDIR: return "Directory";
    case AE_IFLNK: return "Unix symbolic link";
    default: return "File";
  }
}

std::string format_name(archive* a) {
  return archive_format(a) == ARCHIVE_FORMAT_RAR_V5 ? "RAR 5" : "RAR 4";
}

int list(const fs::path& archive_path) {
  std::string shown = archive_path.string();
  auto opened = open_set(volumes_of(archive_path), shown);
  if (!opened.reader) return opened.code;
  archive* a = opened.reader.get();
  bool header_shown = false;
  int code = kOk;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      err(shown + ": " + archive_error(a, "damaged archive") + "\n");
      code = r == ARCHIVE_FATAL ? kFatal : kData;
      break;
    }
    if (!header_shown) {
      out("\nArchive: " + shown + "\nDetails: " + format_name(a) + "\n");
      header_shown = true;
    }
    std::string block = "\n        Name: " + entry_name(e) + "\n        Type: " + type_text(e) + "\n";
    if (const char* target = archive_entry_symlink_utf8(e)) block += "      Target: " + std::string(target) + "\n";
    if (const char* target = archive_entry_hardlink_utf8(e)) block += "      Target: " + std::string(target) + "\n";
    if (archive_entry_filetype(e) == AE_IFREG && !archive_entry_hardlink(e))
      block += "        Size: " + std::to_string(archive_entry_size(e)) + "\n";
    if (archive_entry_mtime_is_set(e)) {
      std::time_t t = archive_entry_mtime(e);
      char when[64];
      std::tm tm{};
      ::gmtime_r(&t, &tm);
      std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
      block += "       mtime: " + std::string(when) + "\n";
    }
    block += "  Attributes: " + std::string(archive_entry_strmode(e)) + "\n";
    out(block);
    if (archive_read_data_skip(a) < ARCHIVE_WARN) {
      err(shown + ": " + archive_error(a, "damaged archive") + "\n");
      code = kData;
      break;
    }
  }
  if (!header_shown && code == kOk) out("\nArchive: " + shown + "\n");
  return code;
}

// Lexically normalised relative path; none when it climbs above its start.
std::optional<fs::path> inside(const fs::path& rel) {
  fs::path norm;
  for (const auto& part : rel) {
    std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (norm.empty() || norm.filename() == "..") return std::nullopt;
      norm = norm.parent_path();
      continue;
    }
    norm /= part;
  }
  return norm;
}

// Why an entry may not be written, or none.
std::optional<std::string> refusal(archive_entry* e, const std::string& name) {
  if (name.empty()) return "empty name";
  if (name.front() == '/') return "absolute path";
  fs::path p(name);
  for (const auto& part : p)
    if (part == "..") return "path leads out of the destination";
  if (const char* hard = archive_entry_hardlink(e)) {
    std::string h = hard;
    if (h.empty() || h.front() == '/' || !inside(h)) return "hard link leads out of the destination";
    for (const auto& part : fs::path(h))
      if (part == "..") return "hard link leads out of the destination";
  }
  if (archive_entry_filetype(e) == AE_IFLNK) {
    const char* target = archive_entry_symlink(e);
    std::string t = target ? target : "";
    if (t.empty() || t.front() == '/') return "symbolic link leads out of the destination";
    if (!inside(p.parent_path() / t)) return "symbolic link leads out of the destination";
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

// One `x` run over an opened set: writes each member below the working
// folder (the destination), prints its line and the running percentage,
// and counts the errors for the exit code.
class Extraction {
 public:
  // `a`: the opened set; the working folder is the destination already.
  Extraction(archive* a, unrar::SetRecords records, std::string shown, const fs::path& dest)
      : a_(a),
        records_(std::move(records)),
        disk_(disk_writer()),
        direct_("."),
        progress_(total_size(records_)),
        shown_(std::move(shown)),
        prefix_(dest.string()) {
    if (!prefix_.empty() && prefix_.back() != '/') prefix_ += '/';
  }

  // Every member in turn, until the end of the set or an error that
  // leaves nothing more to read.
  void run() {
    for (;;) {
      archive_entry* e = nullptr;
      int r = archive_read_next_header(a_, &e);
      if (r == ARCHIVE_EOF) return;
      if (r < ARCHIVE_WARN) {
        note(r == ARCHIVE_FATAL ? kFatal : kData, shown_ + ": " + archive_error(a_, "damaged archive"));
        if (r == ARCHIVE_FATAL) return;
        continue;
      }
      if (member(e) == Next::Stop) return;
    }
  }

  // The closing line and the exit code.
  int finish() {
    if (errors_ == 0) {
      out("All OK\n");
      return kOk;
    }
    err("Total errors: " + std::to_string(errors_) + "\n");
    return code_ == kOk ? kData : code_;
  }

 private:
  enum class Next { Go, Stop };

  struct Member {
    archive_entry* entry;
    std::string name;       // as the archive names it
    std::string disk_name;  // as libarchive names it on disk, relative to the destination
    std::string shown;      // as the output shows it, below the destination as given
    bool has_data;          // a regular file with data of its own (no hard link)
    FileDescriptor file;
  };

  static Writer disk_writer() {
    Writer disk(archive_write_disk_new());
    archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    return disk;
  }

  // The unpacked size of all members with a record, for the percentage.
  static std::uint64_t total_size(const unrar::SetRecords& records) {
    std::uint64_t total = 0;
    for (const auto& r : records.files) {
      std::uint64_t size = r.size.value_or(0);
      total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    }
    return total;
  }

  void note(int c, const std::string& text) {
    err(text + "\n");
    ++errors_;
    if (code_ == kOk || c == kFatal) code_ = c;
  }

  // Passes over the rest of the member's data.
  Next skip_data() { return archive_read_data_skip(a_) == ARCHIVE_FATAL ? Next::Stop : Next::Go; }

  // A member whose file failed: the partial file goes, its line ends.
  void fail_file(Member& m, int c, const std::string& text) {
    check_.wait();
    m.file.reset();
    ::unlink(m.disk_name.c_str());
    out("\n");
    note(c, text);
  }

  // One member: written whole, or refused or failed with its error noted.
  Next member(archive_entry* e) {
    Member m{e, entry_name(e), {}, {}, archive_entry_filetype(e) == AE_IFREG && !archive_entry_hardlink(e), {}};
    // The member's record: members with data come in the same order in the
    // headers as from libarchive, whether they are written or not.
    const unrar::FileRecord* record = nullptr;
    if (m.has_data) {
      if (next_record_ < records_.files.size()) record = &records_.files[next_record_];
      ++next_record_;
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
    // A new file in a folder that exists is created here directly; anything
    // else goes through libarchive, which creates the folders on the way and
    // replaces what is in the way.
    if (m.has_data) m.file = FileDescriptor(direct_.create(m.disk_name, archive_entry_perm(e)));
    out(std::string(archive_entry_filetype(e) == AE_IFDIR ? "Creating    " : "Extracting  ") + m.shown + "  ");
    if (m.file) {
      progress_.show(true);
    } else if (auto done = create_through_libarchive(m)) {
      return *done;
    }
    if (!m.file) {
      fail_file(m, kCreate, "Cannot create " + m.shown + ": " + std::strerror(errno));
      return skip_data();
    }
    if (!record) {
      fail_file(m, kData,
                m.shown + ": no checksum record" + (records_.problem ? " (" + *records_.problem + ")" : ""));
      return skip_data();
    }
    if (record->size && archive_entry_size_is_set(e) &&
        *record->size != static_cast<std::uint64_t>(archive_entry_size(e))) {
      fail_file(m, kData, m.shown + ": the archive's checksum records do not match its members");
      return skip_data();
    }
    return write_file(m, *record);
  }

  // Creates the member through libarchive's disk writer: a folder or link
  // whole, a regular file empty and then opened for its data here
  // (m.file, or none with errno set). Answers when the member ends here.
  std::optional<Next> create_through_libarchive(Member& m) {
    direct_.forget();
    // A regular file is created empty here and filled by write_file().
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> empty(nullptr, &archive_entry_free);
    if (m.has_data) {
      empty.reset(archive_entry_clone(m.entry));
      if (!empty) {
        note(kFatal, "Cannot create " + m.shown + ": " + std::strerror(ENOMEM));
        return Next::Stop;
      }
      archive_entry_set_size(empty.get(), 0);
    }
    if (archive_write_header(disk_.get(), empty ? empty.get() : m.entry) < ARCHIVE_WARN) {
      out("\n");
      note(kCreate, "Cannot create " + m.shown + ": " + archive_error(disk_.get(), "error"));
      return skip_data();
    }
    progress_.show(true);
    if (archive_write_finish_entry(disk_.get()) < ARCHIVE_WARN) {
      out("\n");
      note(kCreate, "Cannot create " + m.shown + ": " + archive_error(disk_.get(), "error"));
      if (m.has_data) ::unlink(m.disk_name.c_str());
      return skip_data();
    }
    if (!m.has_data) {
      out("\b\b\b\b  OK \n");
      return Next::Go;
    }
    // libarchive created the empty file above (folders on the way, path
    // checks); the content is written here so that every failed write or
    // close is seen and the file never keeps a partial or zero-filled tail.
    // No O_TRUNC: the file is new and empty, and a truncating open makes
    // ext4 flush the whole file when it is closed.
    m.file = FileDescriptor(::open(m.disk_name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat created {};
    const int fd = m.file.get();
    if (m.file && (::fstat(fd, &created) != 0 || (created.st_size != 0 && ::ftruncate(fd, 0) != 0))) {
      int why = errno;
      m.file.reset();
      errno = why;
    }
    return std::nullopt;
  }

  // Writes the member's data, checked against its record, then its times;
  // the file stays only when all of it is there and closes cleanly.
  Next write_file(Member& m, const unrar::FileRecord& record) {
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
      ::futimens(m.file.get(), times);
    }
    if (int why = m.file.close_checked(); why != 0) {
      fail_file(m, kWrite, "Cannot write " + m.shown + ": " + std::strerror(why));
      return Next::Go;
    }
    out("\b\b\b\b  OK \n");
    return Next::Go;
  }

  // The member's data blocks into its file, each checked as it is
  // written; `written` counts the bytes. False when a read or a write
  // failed (the member's error noted).
  bool copy_data(Member& m, std::uint64_t& written) {
    const int fd = m.file.get();
    for (;;) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int rr = archive_read_data_block(a_, &buf, &size, &offset);
      if (rr == ARCHIVE_EOF) return true;
      // A checksum mismatch or a damaged or missing volume ends the file
      // here; libarchive answers it as a warning or worse.
      if (rr != ARCHIVE_OK) {
        fail_file(m, rr == ARCHIVE_FATAL ? kFatal : kData,
                  m.shown + ": " + archive_error(a_, "damaged data") +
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

  archive* a_;
  const unrar::SetRecords records_;
  std::size_t next_record_ = 0;
  unrar::DataCheck check_;
  Writer disk_;
  unrar::DirectFiles direct_;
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

int extract(const fs::path& archive_path, const fs::path& dest) {
  std::string shown = archive_path.string();
  std::vector<std::string> vols = volumes_of(archive_path);
  for (auto& v : vols) v = fs::absolute(v).string();  // the working folder changes to the destination
  // The one pass over the headers: what each member's data must match,
  // and the total unpacked size for the running percentage.
  unrar::SetRecords records = unrar::read_set_records(vols);
  auto opened = open_set(vols, shown);
  if (!opened.reader) return opened.code;
  if (!enter_destination(dest)) return kCreate;
  Extraction extraction(opened.reader.get(), std::move(records), shown, dest);
  out("\nExtracting from " + shown + "\n\n");
  extraction.run();
  return extraction.finish();
}

// libb2 hashes BLAKE2sp's eight lanes on an OpenMP team, and the OpenMP
// runtime reads its OMP_* settings as it loads, before main. Settings
// inherited from the caller that shrink the team (OMP_THREAD_LIMIT,
// OMP_DYNAMIC, ...) leave lanes out and make every hash wrong, so the tool
// starts itself once more without them. Should that fail it goes on: a
// wrong hash fails the check, it never passes a damaged file.
void restart_without_openmp_settings(char** argv) {
  std::vector<std::string> names;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with("OMP_") || text.starts_with("GOMP_")) names.emplace_back(text.substr(0, text.find('=')));
  }
  if (names.empty()) return;
  for (const auto& name : names) unsetenv(name.c_str());
  execv("/proc/self/exe", argv);
}

}  // namespace

int main(int argc, char** argv) {
  restart_without_openmp_settings(argv);
  if (!std::setlocale(LC_ALL, "C.UTF-8")) std::setlocale(LC_ALL, "en_US.UTF-8");
  static char out_buffer[1 << 16];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  if (argc < 2) return usage();
  std::string command = argv[1];
  int i = 2;
  for (; i < argc; ++i) {
    std::string s = argv[i];
    if (s == "--") {
      ++i;
      break;
    }
    if (s.empty() || s[0] != '-') break;
    if (s != "-p-" && s != "-c-" && s != "-o+" && s != "-y") return usage();
  }
  std::vector<std::string> rest(argv + i, argv + argc);
  if (command == "lt" || command == "vt") {
    if (rest.size() != 1) return usage();
    return list(rest[0]);
  }
  if (command == "x") {
    if (rest.empty() || rest.size() > 2) return usage();
    return extract(rest[0], rest.size() == 2 ? fs::path(rest[1]) : fs::path("."));
  }
  return usage();
}
