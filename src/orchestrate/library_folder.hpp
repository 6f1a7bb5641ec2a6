#pragma once
// Whether a folder holds an installed library, before an update is put
// into it.
#include <cstdint>
#include <string>

#include "db/sqlite_handle.hpp"
#include "lib/result.hpp"

namespace vkcm {

// A library's recorded location holds the library when it is there and
// either its "version.lib" names the library's product or the file by
// which the library's folder is recognised (`nicnt_name`) is in it; a
// library that is a single file holds itself. Otherwise the error says
// which folder is missing or what it lacks, and that the library can be
// located first.
Result<void> check_library_folder(db::Connection& db, std::int64_t prod_num, const std::string& location);

}  // namespace vkcm
