#pragma once
// A library's file rows brought in line with the store's current list
// before a retry, an update or an add fetches anything: rows the store no
// longer lists go with their partial files, a file that is unchanged and
// already on disk and checked is kept, and every other listed file is
// marked to be fetched.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.hpp"
#include "db/sqlite_handle.hpp"
#include "lib/command_table.hpp"
#include "lib/result.hpp"
#include "orchestrate/download_queue_state.hpp"

namespace vkcm {

// What a refresh did, by file id, in list order (dropped: in row order).
struct FileRefresh {
  std::vector<std::string> fetch;    // marked with the status word: the next run fetches them
  std::vector<std::string> kept;     // unchanged and on disk: their status stays
  std::vector<std::string> dropped;  // no longer listed: their rows deleted
};

// Brings the rows of `prod_num` in line with `records`, the store's list,
// in one write transaction, and stores the status word ("DOWNLOADING" or
// "UPDATING") as the library's state. With `complete` false (the user chose
// some of the files) rows that are not listed stay. A library that a run
// is working on is refused.
Result<FileRefresh> refresh_library_files(db::Connection& db, DownloadQueueState& queue, std::int64_t account,
                                          std::int64_t prod_num, const std::vector<db::FileInput>& records,
                                          std::string_view status_word, bool complete);

// The command "refresh_library_files".
void register_refresh_commands(CommandTable& table);

}  // namespace vkcm
