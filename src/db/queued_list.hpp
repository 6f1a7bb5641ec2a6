#pragma once
// What a library's file list was queued as. When the page stores a list
// with a status word (it queues the library), the library's version at that
// moment and the ids of the list are kept beside it, so that the run that
// installs those files records their version, not one the store offers
// later, and an update's progress counts only the files it fetches.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/records.hpp"
#include "db/sqlite_handle.hpp"
#include "lib/result.hpp"

namespace vkcm::db {

struct QueuedList {
  std::optional<std::string> version;          // none: queued before this was kept
  std::optional<std::string> display_version;
  std::optional<std::vector<std::string>> file_ids;
};

// Keeps, for each library of the records, its current latest version and
// the records' ids. Runs inside the caller's write transaction.
Result<void> record_queued_lists(Connection& db, const std::vector<FileInput>& records);

// What the library's last queued list was queued as.
Result<QueuedList> load_queued_list(Connection& db, std::int64_t prod_num);

}  // namespace vkcm::db
