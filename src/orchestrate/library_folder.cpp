/*
 * Checks that a recorded location still holds a product before an update goes there. The trimmed
 * path is examined first, then its version file, and the database is asked for the library's
 * marker file name only when the version file does not settle the matter. The first proof found
 * ends the check, and the final error names what was looked for.
 */
#include "orchestrate/library_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "db/database.hpp"
#include "db/statements.hpp"
#include "extract/version_file.hpp"
#include "lib/host_text.hpp"

namespace vkcm {

namespace {

namespace fs = std::filesystem;

constexpr const char* kLocateFirst = "locate the library first, then update it";

// A product without a row gives an empty optional, not an error, so the caller simply has no
// marker file to look for.
Result<std::optional<std::string>> load_nicnt_name(db::Connection& db, std::int64_t prod_num) {
  auto stmt = db.kept_statement("SELECT nicnt_name FROM libraries WHERE prod_num = ?");
  if (!stmt) return std::move(stmt).take_error();
  if (auto r = db::bind_params(stmt->get(), {prod_num}); !r) return std::move(r).take_error();
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return fail(db::db_error(db.get()));
  return db::column_opt_text(stmt->get(), 0);
}

// A name from the store that stays a file of the folder.
bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

Result<void> check_library_folder(db::Connection& db, std::int64_t prod_num, const std::string& location) {
  // Trailing slashes go because stat on "/music/one.file/" fails with ENOTDIR even when that
  // single-file library exists. A lone "/" is kept.
  std::string text(trim_whitespace(location));
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path folder(text);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is a file, so the library is just as absent as with
    // ENOENT. Other causes, such as denied access, do not prove it missing and are reported as
    // Disk.
    if (errno == ENOENT || errno == ENOTDIR)
      return fail(ErrorCode::NotFound, "the library folder " + path_text(folder) + " is missing: " + kLocateFirst);
    return fail(ErrorCode::Disk, "cannot read the library folder " + path_text(folder) + ": " + os_error_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return ok();

  auto version = extract::load_version_file(folder);
  // A version file that fails to load or names another product is no error yet; the marker file
  // can still prove the folder.
  if (version && *version && (*version)->prod_num == prod_num) return ok();
  auto nicnt = load_nicnt_name(db, prod_num);
  if (!nicnt) return std::move(nicnt).take_error();
  std::string marker;
  // A name with "/" or ".." could match something outside the folder, so such a name is neither
  // looked up nor mentioned in the error.
  if (*nicnt && is_plain_name(**nicnt)) {
    struct stat found {};
    if (::stat((folder / **nicnt).c_str(), &found) == 0) return ok();
    marker = " and no " + path_text(**nicnt);
  }
  return fail(ErrorCode::NotFound, "the folder " + path_text(folder) + " does not hold the library (no version.lib of " +
                                       std::to_string(prod_num) + marker + " in it): " + kLocateFirst);
}

}  // namespace vkcm
