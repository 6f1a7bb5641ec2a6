#include "orchestrate/resume_downloads.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "db/database.hpp"
#include "db/db_state.hpp"
#include "db/statements.hpp"
#include "orchestrate/download_queue.hpp"
#include "orchestrate/download_queue_state.hpp"

namespace vkcm {

namespace {

// The libraries with a file still "DOWNLOADING" or "UPDATING" (an update's
// file not yet downloaded), a file whose unpacking failed, or a first
// volume that was downloaded but not unpacked; and those that a run left in
// a working state, which nothing else would take up again.
std::string pending_query() {
  return "SELECT prod_num, MIN(rowid) AS queued_at FROM files WHERE (status = '" +
         std::string(file_status::kDownloading) + "' OR status = '" + std::string(file_status::kUpdating) +
         "' OR status = '" + std::string(file_status::kUnpackingFailed) + "' OR (status IN ('" +
         std::string(file_status::kVerified) + "', '" + std::string(file_status::kUnverified) +
         "') AND first_file = 1) OR prod_num IN (SELECT prod_num FROM libraries WHERE download_state IN " +
         "('DOWNLOADING', 'VERIFYING', 'EXTRACTING', 'UPDATING'))) AND user_id = ? GROUP BY prod_num ORDER BY queued_at";
}

Result<std::int64_t> read_pending_row(sqlite3_stmt* stmt) { return db::column_i64(stmt, 0); }

// A library whose last run failed after fetching a set that then would not
// unpack, with volumes marked "DAMAGED": fetching them again goes to the
// user (the failed row's retry, which starts the library's next run), not
// to every start. A run that the user started and that was interrupted
// left another state than FAILED, and goes on.
Result<bool> waits_for_retry(db::Connection& db, std::int64_t prod_num, const std::vector<db::FileRow>& rows) {
  const bool damaged = std::any_of(rows.begin(), rows.end(), [](const db::FileRow& row) {
    return row.status && *row.status == file_status::kDamaged;
  });
  if (!damaged) return false;
  auto library = db::load_library_row(db, prod_num);
  if (!library) return std::move(library).take_error();
  return *library && (*library)->download_state &&
         *(*library)->download_state == library_state_text(LibraryState::Failed);
}

// The resume kinds of one call, shared with that call's runner.
struct ResumeKinds {
  std::mutex mutex;  // "resume kinds"
  std::map<std::int64_t, ResumeKind> kinds;
};

}  // namespace

Result<std::vector<std::int64_t>> find_pending_libraries(db::Connection& db, std::int64_t user_id) {
  auto stmt = db.kept_statement(pending_query());
  if (!stmt) return std::move(stmt).take_error();
  if (auto bound = db::bind_params(stmt->get(), {user_id}); !bound) return std::move(bound).take_error();
  std::vector<std::int64_t> products;
  for (;;) {
    const int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(db::db_error(db.get()));
    auto prod = read_pending_row(stmt->get());
    if (!prod) return std::move(prod).take_error();
    products.push_back(*prod);
  }
  return products;
}

Result<std::pair<std::int64_t, ResumeKind>> next_resume_candidate(db::Connection& db, std::int64_t prod_num) {
  auto rows = db::load_file_rows(db, prod_num);
  if (!rows) return std::move(rows).take_error();
  for (const auto& row : *rows)
    if (row.status && (*row.status == file_status::kDownloading || *row.status == file_status::kUpdating))
      return std::pair{prod_num, ResumeKind::Download};
  return std::pair{prod_num, ResumeKind::Extraction};
}

namespace {

// The pending libraries that are not running and do not wait for the
// user's retry, each with its resume kind recorded; their failed
// unpackings are reset so that the archives are extracted again rather
// than downloaded again.
Result<std::vector<std::int64_t>> reset_pending_libraries(db::Connection& db, DownloadQueueState& queue,
                                                          std::int64_t user_id, ResumeKinds& kinds) {
  auto pending = find_pending_libraries(db, user_id);
  if (!pending) return std::move(pending).take_error();
  std::vector<std::pair<std::int64_t, ResumeKind>> candidates;
  for (std::int64_t prod : *pending) {
    auto candidate = next_resume_candidate(db, prod);
    if (!candidate) return std::move(candidate).take_error();
    candidates.push_back(*candidate);
  }

  std::vector<std::int64_t> requeue;
  for (const auto& [prod, kind] : candidates) {
    // A run that a pause stopped may not have ended yet: its library is
    // queued again all the same, and runs after it.
    if (is_run_going_on(queue, prod)) continue;
    auto rows = db::load_file_rows(db, prod);
    if (!rows) return std::move(rows).take_error();
    auto waits = waits_for_retry(db, prod, *rows);
    if (!waits) return std::move(waits).take_error();
    if (*waits) continue;
    for (const auto& row : *rows) {
      if (!row.status || *row.status != file_status::kUnpackingFailed) continue;
      if (auto reset = db::set_file_status(db, row.file_id, file_status::kUnverified); !reset)
        return std::move(reset).take_error();
    }
    {
      std::lock_guard lock(kinds.mutex);
      kinds.kinds[prod] = kind;
    }
    requeue.push_back(prod);
  }
  return requeue;
}

}  // namespace

Result<std::vector<std::int64_t>> resume_pending_downloads(AppContext& app, std::int64_t user_id) {
  RunnerContext context = make_runner_context(app);
  if (!context.db || !context.queue || !context.downloads) return fail("the download states are not set up");
  auto kinds = std::make_shared<ResumeKinds>();
  std::vector<std::int64_t> requeue;
  {
    // The command's one connection, closed before the queue runs: each
    // worker run opens its own.
    auto db = db::open_database(context.db->path);
    if (!db) return std::move(db).take_error();
    auto reset = reset_pending_libraries(*db, *context.queue, user_id, *kinds);
    if (!reset) return std::move(reset).take_error();
    requeue = std::move(*reset);
  }

  queue_and_announce(app.shell, *context.queue, requeue);
  if (try_become_runner(*context.queue)) {
    context.resume_kind_for = [kinds](std::int64_t prod) {
      std::lock_guard lock(kinds->mutex);
      auto it = kinds->kinds.find(prod);
      return it == kinds->kinds.end() ? ResumeKind::None : it->second;
    };
    run_download_queue(context);
  }
  return requeue;
}

void register_resume_commands(CommandTable& table) {
  table.add({"resume_pending_downloads", CommandMode::Task, [](CommandCall& call) -> CommandResult {
               (void)call.state<DbState>("state");
               const std::int64_t user_id = call.i64("userId");
               auto products = resume_pending_downloads(call.app(), user_id);
               if (!products) return std::move(products).take_error();
               return json(*products);
             }});
}

}  // namespace vkcm
