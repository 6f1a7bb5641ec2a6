#include "resume_downloads.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "database.hpp"
#include "download_queue.hpp"
#include "statements.hpp"

namespace vkcm {

namespace {

// The libraries with a file still "DOWNLOADING", a file whose unpacking
// failed, or a first volume that was downloaded but not unpacked.
std::string pending_query() {
  return "SELECT prod_num, MIN(rowid) AS queued_at FROM files WHERE (status = '" +
         std::string(file_status::kDownloading) + "' OR status = '" + std::string(file_status::kUnpackingFailed) +
         "' OR (status IN ('" + std::string(file_status::kVerified) + "', '" + std::string(file_status::kUnverified) +
         "') AND first_file = 1)) AND user_id = ? GROUP BY prod_num ORDER BY queued_at";
}

Result<std::int64_t> read_pending_row(sqlite3_stmt* stmt) { return db::column_i64(stmt, 0); }

// The resume kinds of one call, shared with that call's runner.
struct ResumeKinds {
  std::mutex mutex;  // "resume kinds"
  std::map<std::int64_t, ResumeKind> kinds;
};

}  // namespace

Result<std::vector<std::int64_t>> find_pending_libraries(const std::filesystem::path& db_path, std::int64_t user_id) {
  auto conn = db::open_database(db_path);
  if (!conn) return std::move(conn).take_error();
  auto stmt = db::prepare(conn->get(), pending_query());
  if (!stmt) return std::move(stmt).take_error();
  if (auto bound = db::bind_params(stmt->get(), {user_id}); !bound) return std::move(bound).take_error();
  std::vector<std::int64_t> products;
  for (;;) {
    const int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(db::db_error(conn->get()));
    auto prod = read_pending_row(stmt->get());
    if (!prod) return std::move(prod).take_error();
    products.push_back(*prod);
  }
  return products;
}

Result<std::pair<std::int64_t, ResumeKind>> next_resume_candidate(const std::filesystem::path& db_path,
                                                                  std::int64_t prod_num) {
  auto rows = db::load_file_rows(db_path, prod_num);
  if (!rows) return std::move(rows).take_error();
  for (const auto& row : *rows)
    if (row.status && *row.status == file_status::kDownloading) return std::pair{prod_num, ResumeKind::Download};
  return std::pair{prod_num, ResumeKind::Extraction};
}

Result<std::vector<std::int64_t>> resume_pending_downloads(AppContext& app, std::int64_t user_id) {
  RunnerContext context = make_runner_context(app);
  if (!context.db || !context.queue || !context.downloads) return fail("the download states are not set up");
  const std::filesystem::path& db_path = context.db->path;

  auto pending = find_pending_libraries(db_path, user_id);
  if (!pending) return std::move(pending).take_error();
  std::vector<std::pair<std::int64_t, ResumeKind>> candidates;
  for (std::int64_t prod : *pending) {
    auto candidate = next_resume_candidate(db_path, prod);
    if (!candidate) return std::move(candidate).take_error();
    candidates.push_back(*candidate);
  }

  auto kinds = std::make_shared<ResumeKinds>();
  std::vector<std::int64_t> requeue;
  for (const auto& [prod, kind] : candidates) {
    if (is_product_active(*context.queue, prod)) continue;
    auto rows = db::load_file_rows(db_path, prod);
    if (!rows) return std::move(rows).take_error();
    // The archive is extracted again rather than downloaded again.
    for (const auto& row : *rows) {
      if (!row.status || *row.status != file_status::kUnpackingFailed) continue;
      if (auto reset = db::set_file_status(db_path, row.file_id, file_status::kUnverified); !reset)
        return std::move(reset).take_error();
    }
    {
      std::lock_guard lock(kinds->mutex);
      kinds->kinds[prod] = kind;
    }
    requeue.push_back(prod);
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
