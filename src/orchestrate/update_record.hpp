#pragma once
// What an update's move leaves to be recorded, and the settling of what an
// interrupted update left: by the library's next run, at the next start
// (before anyone signs in) and before the library is removed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite_handle.hpp"
#include "db/statements.hpp"
#include "lib/result.hpp"

namespace vkcm {

// The update's archives as unpacked, and the library installed at
// `location` in `version`. The staging journal keeps it from the end of
// the move until it is stored.
struct UpdateRecord {
  std::vector<std::string> ids;
  std::string location;
  std::string version;
  std::string display_version;
};

std::string record_text(const UpdateRecord& record);
std::optional<UpdateRecord> parse_record(std::string_view text);

// The folder that takes "version.lib" for an install location: the
// library folder, or the folder of a library that is a single file.
std::filesystem::path version_file_folder(const std::string& location);

// Writes "version.lib"; a failure is only printed.
void write_installed_version(std::int64_t prod_num, const std::string& name, const std::string& location,
                             const std::string& version, const std::string& display_version);

// "version.lib", then the archives' statuses and the library's location
// and version in one transaction.
Result<void> store_update_record(db::Connection& db, std::int64_t prod_num, const std::string& name,
                                 const UpdateRecord& record);

// The staging folder of the library's updates, from its recorded location;
// none without a usable one.
std::optional<std::filesystem::path> library_staging_root(const db::LibraryRow& library);

// Settles what an earlier run of the library left in its staging folder: a
// move that had not closed is undone, a closed one is stored (answered, so
// that a run can go on from it); the folder then goes. An error names what
// is kept where.
Result<std::optional<UpdateRecord>> settle_left_update(db::Connection& db, const db::LibraryRow& library);

// At start, before any run: every library's interrupted update settled,
// the staging folders of finished ones and version.lib temporaries of
// ended processes removed. Problems are printed.
void settle_updates_at_start(db::Connection& db);

}  // namespace vkcm
