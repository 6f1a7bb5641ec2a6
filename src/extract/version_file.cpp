/*
 * Reads, checks and writes the small JSON record that marks an install folder with its product and
 * versions. Loading goes from raw bytes through a UTF-8 check to a strict parser, and keeps an
 * absent file apart from a broken one. Writing goes through a temporary file in the same folder
 * that is renamed into place. A writer that dies midway can leave such a temporary behind, and a
 * separate sweep removes those whose process has gone. The sweep depends on the temporary's name
 * holding the process number first, so the two must change together.
 */
#include "extract/version_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "lib/child_process.hpp"
#include "lib/command_table.hpp"
#include "lib/file_descriptor.hpp"
#include "lib/host_text.hpp"
#include "lib/json_integer.hpp"

namespace vkcm::extract {
namespace {

using ojson = nlohmann::ordered_json;

// Keeps a number that does not fit 64 bits apart from a value of the wrong kind, so the error text
// tells which it was.
Result<std::int64_t> read_prod_num(const nlohmann::json& v) {
  const JsonInteger n = read_json_i64(v);
  if (n.problem == JsonIntegerProblem::OutOfRange) return fail("invalid value: integer `" + v.dump() + "`, expected i64");
  if (n.problem == JsonIntegerProblem::NotInteger) return fail(json_type_mismatch(v, "i64"));
  return n.value;
}

Result<std::string> read_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return fail(json_type_mismatch(v, "a string"));
}

constexpr const char* kFields[] = {"prod_num", "name", "version", "display_version"};

}  // namespace

// The insertion order is the order in the file. dump() throws when a string is not valid UTF-8,
// which write_version_file turns into an error.
std::string serialize_version_file(const VersionFile& file) {
  ojson out = ojson::object();
  out["prod_num"] = file.prod_num;
  out["name"] = file.name;
  out["version"] = file.version;
  out["display_version"] = file.display_version;
  return out.dump();
}

Result<VersionFile> parse_version_file(const std::string& text) {
  // The parser keeps the last of repeated keys; note repeats of the four
  // fields at the top level as they are read.
  std::optional<std::string> duplicate;
  std::set<std::string> seen;
  // Called by the parser as it reads. Depth 1 means a key of the outermost object, so a "name"
  // inside a nested object is not counted. The first repeat found is kept for the message.
  nlohmann::json::parser_callback_t note_keys = [&](int depth, nlohmann::json::parse_event_t event,
                                                    nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && !duplicate) {
      const std::string& key = parsed.get_ref<const std::string&>();
      for (const char* field : kFields)
        if (key == field && !seen.insert(key).second) duplicate = key;
    }
    // True keeps the value; the callback watches and filters nothing out.
    return true;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text, note_keys);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  VersionFile file;
  if (doc.is_object()) {
    // Tested after the whole text has parsed, so a syntax error is reported ahead of a repeated
    // field.
    if (duplicate) return fail("duplicate field `" + *duplicate + "`");
    auto prod = doc.find("prod_num");
    if (prod == doc.end()) return fail("missing field `prod_num`");
    auto num = read_prod_num(*prod);
    if (!num.ok()) return std::move(num).take_error();
    file.prod_num = *num;
    auto name = doc.find("name");
    if (name == doc.end()) return fail("missing field `name`");
    auto name_text = read_text(*name);
    if (!name_text.ok()) return std::move(name_text).take_error();
    file.name = *name_text;
    // These two may be missing and then stay as VersionFile sets them; when present they must be
    // strings, so null is an error. Keys other than the four are ignored.
    for (auto [key, field] : {std::pair{"version", &VersionFile::version},
                              std::pair{"display_version", &VersionFile::display_version}}) {
      auto it = doc.find(key);
      if (it == doc.end()) continue;
      auto value = read_text(*it);
      if (!value.ok()) return std::move(value).take_error();
      file.*field = *value;
    }
    return file;
  }
  if (doc.is_array()) {
    // The record may also be an array in field order, where the last two may be left off: [7, "A",
    // "1.0"] sets the number, name and version. The upper limit also keeps the index into the
    // three text fields within bounds.
    if (doc.size() < 2 || doc.size() > 4)
      return fail("invalid length " + std::to_string(doc.size()) + ", expected struct VersionFile with 4 elements");
    auto num = read_prod_num(doc[0]);
    if (!num.ok()) return std::move(num).take_error();
    file.prod_num = *num;
    std::string* texts[] = {&file.name, &file.version, &file.display_version};
    // Element 0 is the number, so element i goes to text i - 1.
    for (std::size_t i = 1; i < doc.size(); ++i) {
      auto value = read_text(doc[i]);
      if (!value.ok()) return std::move(value).take_error();
      *texts[i - 1] = *value;
    }
    return file;
  }
  return fail(json_type_mismatch(doc, "struct VersionFile"));
}

Result<std::optional<VersionFile>> load_version_file(const std::filesystem::path& folder) {
  std::filesystem::path path = folder / kVersionFileName;
  std::string shown = path_text(path);
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // A missing file, or a missing folder, gives an empty optional and no error; callers rely on
    // this to tell "not there yet" from "cannot be read".
    if (errno == ENOENT) return std::optional<VersionFile>();
    return fail("cannot read " + shown + ": " + os_error_text(errno));
  }
  std::string bytes;
  char buf[4096];
  for (;;) {
    ssize_t n = read_retrying(fd.get(), buf, sizeof buf);
    if (n < 0) return fail("cannot read " + shown + ": " + os_error_text(errno));
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  // Checked on the complete bytes, since a character may be split between two reads.
  if (!is_utf8(bytes)) return fail("cannot read " + shown + ": stream did not contain valid UTF-8");
  auto parsed = parse_version_file(bytes);
  if (!parsed.ok()) return fail("cannot parse " + shown + ": " + parsed.error());
  return std::optional<VersionFile>(std::move(*parsed));
}

Result<std::filesystem::path> write_version_file(const std::filesystem::path& folder, const VersionFile& file) {
  std::filesystem::path path = folder / kVersionFileName;
  std::string shown = path_text(path);
  std::string text;
  try {
    text = serialize_version_file(file);
  } catch (const nlohmann::json::exception& e) {
    return fail("cannot encode " + shown + ": " + e.what());
  }
  // Written beside the file under a fresh name and renamed over it, so a
  // failed write never destroys a good copy.
  static std::atomic<unsigned> counter{0};
  // The process number and the counter keep writers that run at the same time apart; the random
  // part covers a process number that is used again.
  std::random_device rd;
  std::filesystem::path temp = folder / (".version.lib." + std::to_string(::getpid()) + "." +
                                         std::to_string(counter++) + "." + std::to_string(rd()));
  auto write_error = [&](int err) { return fail("cannot write " + shown + ": " + os_error_text(err)); };
  // O_EXCL makes the open fail if the name already exists, so another writer's file is never
  // truncated.
  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return write_error(errno);
  // Callers pass errno as the argument, so it is copied before the close and the unlink can change
  // it.
  auto discard = [&](int err) {
    fd.reset();
    ::unlink(temp.c_str());
    return write_error(err);
  };
  if (int err = write_all(fd.get(), text); err != 0) return discard(err);
  // The data is flushed before the rename. Otherwise a crash could leave the final name pointing
  // at a file whose content never reached the disk.
  if (::fsync(fd.get()) != 0) return discard(errno);
  fd.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    int err = errno;
    ::unlink(temp.c_str());
    return write_error(err);
  }
  return path;
}

// Removes temporaries left by writers that are gone, and returns the paths removed. Signal 0 sends
// nothing and just tests whether the process exists; only ESRCH counts as gone, so a process that
// may not be signalled (EPERM) still protects its file. A folder that cannot be read ends the loop
// without an error.
std::vector<std::filesystem::path> remove_version_file_temporaries(const std::filesystem::path& folder) {
  // ".version.lib.{pid}.{count}.{random}", as written above.
  const std::string prefix = std::string(".") + kVersionFileName + ".";
  std::vector<std::filesystem::path> removed;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    const std::size_t dot = rest.find('.');
    // The part before the first dot must be all digits. "123.0.99" passes, as the first dot and
    // the first non-digit are both at 3; "12a.0.99" is skipped, with the dot at 3 and the
    // non-digit at 2.
    if (dot == 0 || dot == std::string::npos || rest.find_first_not_of("0123456789") != dot) continue;
    long pid = 0;
    try {
      // Digits too many for a long make stol throw, and the file is then left alone.
      pid = std::stol(rest.substr(0, dot));
    } catch (const std::exception&) {
      continue;
    }
    // A writer that still runs (this process included) may rename it yet.
    if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    // lstat does not follow links, so a symbolic link or a folder with a matching name stays.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path());
  }
  return removed;
}

// Fills only empty fields, so what the file already says wins, and prod_num is never changed. The
// record is a copy; saving the result is up to the caller.
VersionFile fill_version_file_defaults(VersionFile file, const std::string& name, const std::string& version,
                                       const std::string& display_version) {
  if (file.name.empty()) file.name = name;
  if (file.version.empty()) file.version = version;
  if (file.display_version.empty()) file.display_version = display_version;
  return file;
}

}  // namespace vkcm::extract
