/*
 * Unpacks a gzip-compressed tar held in memory into a folder, entry by entry, through libarchive.
 * unpack_release passes each name through safe_relative_name, refuses what is neither a plain file
 * nor a folder, writes the content with narrowed permissions, and flushes the folders once all
 * entries are in place. The byte and entry totals run over the whole archive and are tested while
 * it is read, not afterwards. A failure returns at once and leaves what was unpacked so far in
 * dest.
 */
#include "updater/release_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/file_descriptor.hpp"
#include "lib/host_text.hpp"
#include "updater/release_identity.hpp"

namespace vkcm::updater {
namespace {

namespace fs = std::filesystem;

// Lets the unique_ptr free the reader on every return path of unpack_release.
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};


// The library's text may repeat names from the archive.
std::string archive_error(archive* a) {
  const char* s = archive_error_string(a);
  return s ? shown(s) : "unknown archive error";
}

// The entry's name as a relative path of plain components, or none when it
// is absolute or climbs out. "." and empty components are dropped, so
// "./bin/" becomes "bin"; the archive's own root ("./") becomes "".
std::optional<fs::path> safe_relative_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path out;
  std::size_t start = 0;
  // The bound includes name.size(), so a trailing slash yields one last empty part, which is
  // dropped: "a/./b/" becomes "a/b".
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    // Refused even where the path would stay inside, as in "a/../b".
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  return out;
}

// Syncing a file does not by itself make its directory entry durable; the folder that names it
// needs its own fsync.
Result<void> flush_folder(const fs::path& folder) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0)
    return fail("cannot write " + shown(folder.string()) + ": " + os_error_text(errno));
  return ok();
}

}  // namespace

Result<void> unpack_release(std::string_view bytes, const fs::path& dest, const UnpackLimits& limits) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return fail("cannot read the release archive: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail("cannot read the release archive: " + archive_error(a.get()));

  std::uint64_t total = 0, entries = 0;
  std::vector<char> buffer(64 * 1024);
  while (true) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // Warnings from the library also end the unpacking, since only ARCHIVE_OK goes on.
    if (rc != ARCHIVE_OK) return fail("cannot read the release archive: " + archive_error(a.get()));
    if (++entries > limits.max_entries) return fail("the release archive holds too many entries");

    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    auto rel = safe_relative_name(name);
    const mode_t type = archive_entry_filetype(entry);
    // A hard link in a tar can carry the type of a regular file, so the link fields are tested
    // beside the type.
    const bool plain = archive_entry_hardlink(entry) == nullptr && archive_entry_symlink(entry) == nullptr &&
                       (type == AE_IFREG || type == AE_IFDIR);
    if (!rel || !plain || (rel->empty() && type != AE_IFDIR))
      return fail("the release archive holds an entry that is not a plain file or folder with a relative name: " +
                  shown(name));
    if (rel->empty()) continue;  // the archive's root folder itself

    const fs::path target = dest / *rel;
    // Drops setuid, setgid, sticky and the write bits of group and others: 04777 becomes 0755 and
    // 0666 becomes 0644.
    const mode_t perm = archive_entry_perm(entry) & 0755;
    std::error_code ec;
    // No links are ever written here, so every name below dest stays below it.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail("cannot create " + shown(rel->parent_path().string()) + ": " + ec.message());

    if (type == AE_IFDIR) {
      // An existing folder is accepted because an earlier entry may have created it as its parent.
      if (::mkdir(target.c_str(), 0700) != 0 && !(errno == EEXIST && fs::is_directory(target, ec)))
        return fail("cannot create " + shown(rel->string()) + ": " + os_error_text(errno));
      // Sets the mode whatever the umask was or whoever made the folder. The owner bits are forced
      // on so that later entries can be written inside: 0555 becomes 0755.
      if (::chmod(target.c_str(), perm | 0700) != 0)
        return fail("cannot create " + shown(rel->string()) + ": " + os_error_text(errno));
      continue;
    }

    // O_EXCL makes a second entry of the same name fail instead of overwriting the first.
    FileDescriptor fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail("cannot create " + shown(rel->string()) + ": " + os_error_text(errno));
    while (true) {
      la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
      if (n < 0) return fail("cannot read the release archive: " + archive_error(a.get()));
      if (n == 0) break;
      // Counted before the write, so the block that crosses the limit never reaches the disk.
      total += static_cast<std::uint64_t>(n);
      if (total > limits.max_bytes) return fail("the release archive unpacks to more than the size limit");
      if (int err = write_all(fd.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))); err != 0)
        return fail("cannot write " + shown(rel->string()) + ": " + os_error_text(err));
    }
    // The final mode is set on the open descriptor, where the umask has no effect.
    if (::fchmod(fd.get(), perm | 0600) != 0 || ::fsync(fd.get()) != 0)
      return fail("cannot write " + shown(rel->string()) + ": " + os_error_text(errno));
  }
  std::error_code ec;
  // Folders are flushed last because entries were being added to them until now. The iterator does
  // not yield dest itself, hence the separate call at the end.
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec))
      if (auto r = flush_folder(it->path()); !r) return r;
  if (ec) return fail("cannot read " + dest.string() + ": " + ec.message());
  return flush_folder(dest);
}

}  // namespace vkcm::updater
