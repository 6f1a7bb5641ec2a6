#pragma once
// Putting libraries with unfinished work back into the queue: a file still
// being downloaded, an archive whose unpacking failed, or a first volume
// downloaded but not yet unpacked.
#include <cstdint>
#include <utility>
#include <vector>

#include "db/sqlite_handle.hpp"
#include "lib/app_context.hpp"
#include "lib/command_table.hpp"
#include "lib/result.hpp"
#include "orchestrate/library_status.hpp"

namespace vkcm {

// The product numbers of the account's libraries with pending files, in
// the order in which their first pending file was stored.
Result<std::vector<std::int64_t>> find_pending_libraries(db::Connection& db, std::int64_t user_id);

// (product number, why it is resumed): Download when a file is still
// "DOWNLOADING" or "UPDATING", else Extraction.
Result<std::pair<std::int64_t, ResumeKind>> next_resume_candidate(db::Connection& db, std::int64_t prod_num);

// The command's work: resets, queues and announces the pending libraries,
// runs the queue when no other task runs it, and answers the products it
// queued.
Result<std::vector<std::int64_t>> resume_pending_downloads(AppContext& app, std::int64_t user_id);

// Registers `resume_pending_downloads`.
void register_resume_commands(CommandTable& table);

}  // namespace vkcm
