/*
 * Works out which entries of an application folder belong to its release, and removes just those.
 * read_release_files yields a map from names to digests, parsed from the list file or built from a
 * few fixed names. foreign_entries and remove_release_files each walk the folder with that map and
 * the folder set that own_folders derives from it. collect_foreign compares contents and changes
 * nothing, whereas remove_own goes by name and type alone, so a caller that wants to keep changed
 * files must ask foreign_entries first. Both walks look at entries with lstat, so a link inside
 * the folder is not entered.
 */
#include "updater/release_files.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <set>

#include "lib/file_descriptor.hpp"
#include "lib/host_text.hpp"
#include "updater/release_identity.hpp"

namespace vkcm::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMostListBytes = 8 << 20;
// Two hex digits for each of the 32 digest bytes: 64 characters.
constexpr std::size_t kDigestHex = 2 * crypto_hash_sha256_BYTES;

// A release's file name: relative, plain components only.
bool plain_relative_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  std::size_t start = 0;
  while (true) {
    // Without a further slash find answers npos; min turns that into the end of the name, so the
    // last part gets the same checks as the others.
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == name.size()) return true;
    start = end + 1;
  }
}

// Compares the whole relative name, so a file called like the marker inside a subfolder does not
// match.
bool is_top_own_file(const std::string& rel) { return rel == kReleaseMarker || rel == kReleaseFileList; }

Result<std::string> read_list(const fs::path& path) {
  // O_NOFOLLOW makes the open fail when the list is a link. The checks then use the open
  // descriptor, so they concern the same file that is read.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fail("cannot read " + path_text(path) + ": " + os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("the release's file list " + path_text(path) + " is not a file");
  // Tested before the allocation below, which takes its size from the file.
  if (static_cast<std::uint64_t>(st.st_size) > kMostListBytes)
    return fail("the release's file list " + path_text(path) + " is larger than its limit");
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // A read may return less than asked for, so it is repeated. If the file has shrunk meanwhile,
  // the loop ends early and the resize cuts off the unread rest.
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read " + path_text(path) + ": " + os_error_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

Result<ReleaseFiles> parse_list(const fs::path& path, std::string_view text) {
  ReleaseFiles out;
  out.listed = true;
  std::size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const std::size_t end = text.find('\n');
    // A last line without its line feed is refused, so a list cut off in the middle of a name is
    // not taken for a complete one. An empty list passes and names no files.
    if (end == std::string_view::npos)
      return fail("the release's file list " + path_text(path) + " does not end with a line feed");
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // "HEX  name" (text mode) or "HEX *name" (binary mode).
    const bool shaped = line.size() > kDigestHex + 2 && line[kDigestHex] == ' ' &&
                        (line[kDigestHex + 1] == ' ' || line[kDigestHex + 1] == '*');
    // Lower case is needed because sha256_of answers lower-case digits and collect_foreign
    // compares the strings directly.
    std::string digest(shaped ? line.substr(0, kDigestHex) : std::string_view());
    std::transform(digest.begin(), digest.end(), digest.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::string name(shaped ? line.substr(kDigestHex + 2) : std::string_view());
    // The shape is tested first, since digest and name are empty for a misshapen line. A name that
    // occurs twice fails too, because emplace then inserts nothing.
    if (!shaped || digest.find_first_not_of("0123456789abcdef") != std::string::npos ||
        !plain_relative_name(name) || is_top_own_file(name) || !out.files.emplace(name, digest).second)
      return fail("the release's file list " + path_text(path) + " is malformed at line " + std::to_string(line_no));
  }
  return out;
}

Result<std::string> sha256_of(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fail("cannot read " + path_text(path) + ": " + os_error_text(errno));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // Hashing block by block keeps memory use the same for files of any size.
  std::vector<unsigned char> buffer(256 * 1024);
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read " + path_text(path) + ": " + os_error_text(errno));
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  char hex[kDigestHex + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex);
}

// The folders that hold a listed file, by relative name.
std::set<std::string> own_folders(const ReleaseFiles& own) {
  // The name "a/b/c.so" adds "a" and "a/b", so each parent level counts as the release's own, not
  // just the innermost one.
  std::set<std::string> folders;
  for (const auto& [name, digest] : own.files)
    for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
      folders.insert(name.substr(0, slash));
  return folders;
}

// The entries of one folder, sorted by name.
Result<std::vector<std::string>> entry_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return fail("cannot read " + path_text(folder) + ": " + ec.message());
  // Directory order is unspecified; sorting gives the same report each time. The names are also
  // complete before remove_own starts deleting, so it never deletes from a folder it is still
  // iterating.
  std::sort(names.begin(), names.end());
  return names;
}

// Appends to foreign, depth first, and stops at the first entry it cannot read, so a success means
// that the whole tree was examined.
Result<void> collect_foreign(const fs::path& root, const std::string& prefix, const ReleaseFiles& own,
                             const std::set<std::string>& folders, std::vector<std::string>& foreign) {
  auto names = entry_names(prefix.empty() ? root : root / prefix);
  if (!names) return std::move(names).take_error();
  for (const auto& name : *names) {
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    struct stat st {};
    if (::lstat((root / rel).c_str(), &st) != 0)
      return fail("cannot read " + path_text(root / rel) + ": " + os_error_text(errno));
    // Only folders that hold a listed file are entered. Another folder falls through and is
    // reported as a single name, without its contents.
    if (S_ISDIR(st.st_mode) && folders.count(rel)) {
      if (auto r = collect_foreign(root, rel, own, folders, foreign); !r) return r;
      continue;
    }
    // A link or folder that bears the marker's name is not a regular file, so it goes on to be
    // reported as foreign.
    if (S_ISREG(st.st_mode) && prefix.empty() && is_top_own_file(rel)) continue;
    const auto listed = own.files.find(rel);
    if (!S_ISREG(st.st_mode) || listed == own.files.end()) {
      foreign.push_back(rel);
      continue;
    }
    // No digest is known for this name, so any content is accepted without reading the file.
    if (listed->second.empty()) continue;
    auto digest = sha256_of(root / rel);
    if (!digest) return std::move(digest).take_error();
    if (*digest != listed->second) foreign.push_back(rel + " (changed)");
  }
  return ok();
}

// Unlike collect_foreign, this carries on after a failure and notes the entry in kept, so one
// stubborn file does not stop the removal of the rest.
void remove_own(const fs::path& root, const std::string& prefix, const ReleaseFiles& own,
                const std::set<std::string>& folders, std::vector<std::string>& kept) {
  auto names = entry_names(prefix.empty() ? root : root / prefix);
  if (!names) {
    // The top folder has an empty prefix, so it is noted as ".".
    kept.push_back(prefix.empty() ? "." : prefix);
    return;
  }
  for (const auto& name : *names) {
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    const fs::path path = root / rel;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) && folders.count(rel)) {
      remove_own(root, rel, own, folders, kept);
      // The recursion has already noted what is left inside, so a folder that is merely not empty
      // is not noted again. Other failures are.
      if (::rmdir(path.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST) kept.push_back(rel);
      continue;
    }
    const bool ours = S_ISREG(st.st_mode) && (own.files.count(rel) || (prefix.empty() && is_top_own_file(rel)));
    if (!ours || ::unlink(path.c_str()) != 0) kept.push_back(rel);
  }
}

}  // namespace

Result<ReleaseFiles> read_release_files(const fs::path& folder, const std::string& executable_name) {
  const fs::path list = folder / kReleaseFileList;
  struct stat st {};
  // lstat also finds a dangling link, which then fails in read_list rather than passing for a
  // missing list.
  if (::lstat(list.c_str(), &st) == 0) {
    auto text = read_list(list);
    if (!text) return std::move(text).take_error();
    return parse_list(list, *text);
  }
  // Only a list that does not exist leads to the fixed names; any other error must not make a
  // listed release look like an older one.
  if (errno != ENOENT) return fail("cannot read " + path_text(list) + ": " + os_error_text(errno));
  // The digests stay empty and listed stays false. emplace skips a repeated name, as when
  // executable_name is itself "velmora-manager".
  ReleaseFiles known;
  for (const std::string& name :
       {executable_name, std::string("velmora-manager"), std::string("unrar"),
        std::string("web-extensions/libvelmora-bridge.so")})
    if (plain_relative_name(name) && !is_top_own_file(name)) known.files.emplace(name, "");
  return known;
}

Result<std::vector<std::string>> foreign_entries(const fs::path& folder, const ReleaseFiles& own) {
  std::vector<std::string> foreign;
  if (auto r = collect_foreign(folder, "", own, own_folders(own), foreign); !r) return std::move(r).take_error();
  return foreign;
}

// Empties the folder but does not remove the folder itself; an empty answer means that nothing was
// noted as left.
std::vector<std::string> remove_release_files(const fs::path& folder, const ReleaseFiles& own) {
  std::vector<std::string> kept;
  remove_own(folder, "", own, own_folders(own), kept);
  return kept;
}

std::string shown_entries(const std::vector<std::string>& names) {
  // Seven names show the first five and then " and 2 more".
  constexpr std::size_t kMost = 5;
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kMost; ++i) out += (i ? ", " : "") + shown(names[i]);
  if (names.size() > kMost) out += " and " + std::to_string(names.size() - kMost) + " more";
  return out;
}

}  // namespace vkcm::updater
