#pragma once
// The database commands of the command table.
#include "lib/command_table.hpp"

namespace vkcm {

// db_get_libraries, db_get_files, db_get_meta, db_set_meta, db_get_libmeta,
// db_set_libmeta, db_set_file_status, db_set_library_install_location,
// db_upsert_libraries, db_upsert_files.
void register_db_commands(CommandTable& table);

}  // namespace vkcm
