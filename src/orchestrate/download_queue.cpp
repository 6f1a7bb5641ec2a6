#include "orchestrate/download_queue.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include <unistd.h>

#include <cerrno>

#include "db/database.hpp"
#include "db/statements.hpp"
#include "download/download_registry.hpp"
#include "lib/data_dir_state.hpp"
#include "lib/host_text.hpp"
#include "lib/http_client.hpp"
#include "orchestrate/library_paths.hpp"
#include "orchestrate/update_record.hpp"
#include "preferences/preferences.hpp"
#include "preferences/support_log.hpp"

namespace vkcm {

namespace {

enum class Claim { Empty, Lost, Taken };

// Takes the front product and registers it as active before the worker
// starts, so that a removal or pause between the take and the worker's own
// registration reaches the run. A product removed from the queue while it
// was being claimed is not run.
Claim claim_next_product(DownloadQueueState& queue, std::int64_t& out) {
  {
    std::lock_guard lock(queue.queued->mutex);
    if (queue.queued->value.empty()) return Claim::Empty;
    out = queue.queued->value.front();
  }
  (void)register_active_product(queue, out);
  bool taken = false;
  {
    std::lock_guard lock(queue.queued->mutex);
    auto& q = queue.queued->value;
    if (auto it = std::find(q.begin(), q.end(), out); it != q.end()) {
      q.erase(it);
      taken = true;
    }
  }
  if (!taken) {
    unregister_active_product(queue, out);
    return Claim::Lost;
  }
  return Claim::Taken;
}

// Deletes files; one already gone is no failure, others are reported on
// standard error and the deletion goes on.
void delete_files(const std::vector<std::filesystem::path>& paths) {
  for (const auto& path : paths)
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      print_stderr_line("could not delete the partial file " + path_text(path) + ": " + os_error_text(errno));
}

// The partial ".vklib" files of a library's rows, in the folder its worker
// downloads into.
std::vector<std::filesystem::path> partial_files_of(db::Connection& db, std::int64_t prod_num,
                                                    const std::vector<db::FileRow>& files) {
  if (files.empty()) return {};
  auto library = db::load_library_row(db, prod_num);
  if (!library || !*library) return {};
  const db::LibraryRow& row = **library;
  std::filesystem::path target;
  if (is_update_install(row, files)) {
    auto folder = update_target_folder(row.install_location, prod_num);
    if (!folder) return {};
    target = std::move(*folder);
  } else {
    target = download_location(db);
  }
  return partial_file_paths(target, row.prod_name.value_or(""), files);
}

// Marks the running library's run as removed and leaves it the files to
// delete when it ends. False when no run is going on (then the caller
// deletes them).
bool hand_removal_to_run(DownloadQueueState& queue, std::int64_t prod_num,
                         std::vector<std::filesystem::path>& leftovers) {
  auto gate = active_run_gate(queue, prod_num);
  if (!gate) return false;
  std::lock_guard lock(gate->mutex);
  if (gate->closed) return false;
  gate->removed = true;
  for (auto& path : leftovers) gate->leftovers.push_back(std::move(path));
  leftovers.clear();
  return true;
}

// The line of a worker's failure, as standard error and the support log
// show it: URLs without query, fragment or user info.
void report_worker_failure(AppContext& app, std::int64_t prod_num, const std::string& error) {
  const std::string line = "could not download prod_num " + std::to_string(prod_num) + ": " + redact_urls_in(error);
  print_stderr_line(line);
  if (auto data = app.states.find<DataDirState>())
    (void)append_support_log(support_log_path(data->path), "DOWNLOAD ERROR", line);
}

bool set_active_flag(DownloadQueueState& queue, std::int64_t prod_num) {
  std::lock_guard lock(queue.active->mutex);
  auto it = queue.active->value.find(prod_num);
  if (it == queue.active->value.end()) return false;
  it->second.cancel->exchange(true);
  return true;
}

}  // namespace

bool is_product_active(DownloadQueueState& queue, std::int64_t prod_num) {
  std::lock_guard lock(queue.active->mutex);
  return queue.active->value.count(prod_num) > 0;
}

bool is_run_going_on(DownloadQueueState& queue, std::int64_t prod_num) {
  std::lock_guard lock(queue.active->mutex);
  auto it = queue.active->value.find(prod_num);
  return it != queue.active->value.end() && !it->second.cancel->load();
}

bool enqueue_product(DownloadQueueState& queue, std::int64_t prod_num) {
  if (is_run_going_on(queue, prod_num)) return false;
  std::lock_guard lock(queue.queued->mutex);
  auto& q = queue.queued->value;
  if (std::find(q.begin(), q.end(), prod_num) != q.end()) return false;
  q.push_back(prod_num);
  return true;
}

bool has_queued_products(DownloadQueueState& queue) {
  std::lock_guard lock(queue.queued->mutex);
  return !queue.queued->value.empty();
}

SharedFlag register_active_product(DownloadQueueState& queue, std::int64_t prod_num) {
  std::lock_guard lock(queue.active->mutex);
  auto [it, inserted] = queue.active->value.try_emplace(prod_num);
  if (inserted) it->second = ActiveRun{new_shared_flag(), std::make_shared<RunGate>()};
  return it->second.cancel;
}

std::shared_ptr<RunGate> active_run_gate(DownloadQueueState& queue, std::int64_t prod_num) {
  std::lock_guard lock(queue.active->mutex);
  auto it = queue.active->value.find(prod_num);
  return it == queue.active->value.end() ? nullptr : it->second.gate;
}

void unregister_active_product(DownloadQueueState& queue, std::int64_t prod_num) {
  std::shared_ptr<RunGate> gate;
  {
    std::lock_guard lock(queue.active->mutex);
    auto it = queue.active->value.find(prod_num);
    if (it == queue.active->value.end()) return;
    gate = std::move(it->second.gate);
    queue.active->value.erase(it);
  }
  std::vector<std::filesystem::path> leftovers;
  {
    std::lock_guard lock(gate->mutex);
    gate->closed = true;
    leftovers.swap(gate->leftovers);
  }
  delete_files(leftovers);
}

bool run_was_removed(const std::shared_ptr<RunGate>& gate) {
  if (!gate) return false;
  std::lock_guard lock(gate->mutex);
  return gate->removed;
}

void wait_while_paused(const SharedFlag& paused, std::chrono::milliseconds slice) {
  while (paused->load()) std::this_thread::sleep_for(slice);
}

void queue_and_announce(Shell& shell, DownloadQueueState& queue, const std::vector<std::int64_t>& products) {
  for (std::int64_t p : products)
    if (enqueue_product(queue, p)) (void)emit_library_status(shell, queued_status(p));
}

RunnerContext make_runner_context(AppContext& app) {
  return RunnerContext{app,
                       app.states.find<DownloadState>(),
                       app.states.find<DownloadQueueState>(),
                       app.states.find<DbState>(),
                       library_worker_for(app),
                       std::nullopt,
                       nullptr,
                       nullptr};
}

LibraryWorker library_worker_for(AppContext& app) {
  if (auto hook = app.states.find<LibraryWorkerHook>(); hook && hook->worker) return hook->worker;
  return &install_library;
}

bool try_become_runner(DownloadQueueState& queue) {
  bool expected = false;
  return queue.runner_active->compare_exchange_strong(expected, true);
}

void run_download_queue(RunnerContext& ctx) {
  DownloadQueueState& queue = *ctx.queue;
  for (;;) {
    wait_while_paused(queue.paused);
    std::int64_t product = 0;
    const Claim claim = claim_next_product(queue, product);
    if (claim == Claim::Empty) {
      queue.runner_active->exchange(false);
      if (!has_queued_products(queue)) return;
      if (!try_become_runner(queue)) return;
      continue;
    }
    if (claim == Claim::Lost) continue;
    // A pause that began while the product was being claimed: the product
    // does not start, and stays out of the queue as the pause leaves every
    // queued library. The claim registered it before this read, so a pause
    // that this read misses finds it in `active` and stops its run.
    if (queue.paused->load()) {
      unregister_active_product(queue, product);
      continue;
    }

    const std::shared_ptr<RunGate> gate = active_run_gate(queue, product);
    const ResumeKind kind = ctx.resume_kind_for ? ctx.resume_kind_for(product) : ResumeKind::None;
    Result<LibraryOutcome> result = fail("");
    try {
      result = ctx.worker(ctx.app, ctx.downloads, ctx.queue, ctx.db, product, kind);
    } catch (const std::exception& e) {
      result = fail(std::string("the worker failed: ") + e.what());
    } catch (...) {
      result = fail("the worker failed");
    }
    // A run whose library was removed ends without a report: what went
    // wrong after the removal (its rows gone) is no failure of the library.
    const bool removed = run_was_removed(gate);
    // The claim (or whatever the worker left) ends with the run.
    unregister_active_product(queue, product);
    if (result) {
      if (ctx.own_product && *ctx.own_product == product && ctx.outcome) {
        std::lock_guard lock(ctx.outcome->mutex);
        ctx.outcome->value = std::move(*result);
      }
    } else if (!removed) {
      report_worker_failure(ctx.app, product, result.error());
    }
  }
}

LibraryOutcome download_library(AppContext& app, std::int64_t prod_num) {
  RunnerContext ctx = make_runner_context(app);
  ctx.own_product = prod_num;
  ctx.outcome = std::make_shared<OutcomeSlot>();
  queue_and_announce(app.shell, *ctx.queue, {prod_num});
  if (try_become_runner(*ctx.queue)) run_download_queue(ctx);
  std::optional<LibraryOutcome> stored;
  {
    std::lock_guard lock(ctx.outcome->mutex);
    stored = std::move(ctx.outcome->value);
    ctx.outcome->value.reset();
  }
  return stored ? std::move(*stored) : queued_outcome(prod_num);
}

bool pause_downloads(DownloadQueueState& queue, DownloadState& downloads) {
  // The pause gate closes before any run is stopped: a run that stops at
  // once must not let the runner take the next library.
  queue.paused->exchange(true);
  bool had_active = false;
  {
    std::lock_guard lock(queue.active->mutex);
    for (auto& [p, run] : queue.active->value) run.cancel->exchange(true);
    had_active = !queue.active->value.empty();
  }
  const bool had_files = cancel_all_file_downloads(*downloads.registry);
  {
    std::lock_guard lock(queue.queued->mutex);
    queue.queued->value.clear();
  }
  return had_active || had_files;
}

bool downloads_in_progress(DownloadQueueState& queue) {
  if (queue.paused->load()) return true;
  std::lock_guard lock(queue.active->mutex);
  return !queue.active->value.empty();
}

Result<bool> is_downloading(DownloadQueueState& queue, const DbState& db, std::int64_t prod_num) {
  if (is_product_active(queue, prod_num)) return true;
  auto conn = db::open_database(db.path);
  if (!conn) return std::move(conn).take_error();
  auto row = db::load_library_row(*conn, prod_num);
  if (!row) return std::move(row).take_error();
  if (!*row || !(*row)->download_state) return false;
  return *(*row)->download_state == "DOWNLOADING";
}

namespace {

// A library whose update was left half-moved (a run that could not undo
// its move) is put back first: once its rows are gone, nothing would. When
// that cannot be done the removal is refused with the reason.
Result<void> settle_update_before_removal(db::Connection& db, std::int64_t prod_num) {
  auto library = db::load_library_row(db, prod_num);
  if (!library) return std::move(library).take_error();
  if (!*library) return ok();
  auto settled = settle_left_update(db, **library);
  if (!settled) return fail("cannot remove " + std::to_string(prod_num) + " from the downloads: " + settled.error());
  return ok();
}

}  // namespace

Result<std::int64_t> remove_from_downloads(DownloadQueueState& queue, DownloadState* downloads, const DbState& db,
                                           std::int64_t prod_num) {
  bool running = set_active_flag(queue, prod_num);
  {
    std::lock_guard lock(queue.queued->mutex);
    auto& q = queue.queued->value;
    q.erase(std::remove(q.begin(), q.end(), prod_num), q.end());
  }
  // Again after the queue: a runner that took the product meanwhile has
  // registered it by now.
  running = set_active_flag(queue, prod_num) || running;
  // The command's one connection.
  auto conn = db::open_database(db.path);
  if (!conn) return std::move(conn).take_error();
  if (!running) {
    if (auto settled = settle_update_before_removal(*conn, prod_num); !settled) return std::move(settled).take_error();
  }
  auto rows = db::load_file_rows(*conn, prod_num);
  if (running && downloads) {
    // Stop the library's file transfer at its next chunk.
    if (!rows) return std::move(rows).take_error();
    for (const auto& row : *rows) (void)cancel_file_download(*downloads->registry, row.file_id);
  }
  // The partial files would otherwise stay beside the library for good: the
  // rows that could resume them are deleted below. A run that goes on may
  // still write them, so it deletes them itself when it ends; from here on
  // it writes nothing to the database.
  std::vector<std::filesystem::path> partials;
  if (rows) partials = partial_files_of(*conn, prod_num, *rows);
  if (!hand_removal_to_run(queue, prod_num, partials)) delete_files(partials);

  if (auto r = db::execute(*conn, "DELETE FROM files WHERE prod_num = ?", {prod_num}); !r)
    return std::move(r).take_error();
  const std::int64_t deleted = sqlite3_changes(conn->get());
  if (auto r = db::store_download_state(*conn, prod_num, kCancelledDownloadState); !r)
    return std::move(r).take_error();
  return deleted;
}

}  // namespace vkcm
