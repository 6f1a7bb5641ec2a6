#pragma once
// The library queue: DownloadQueueState's operations, the pause gate and the
// one queue runner that hands queued libraries to the worker, one at a time.
// Every lock is held for one map or sequence operation only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "db/db_state.hpp"
#include "download/download_registry.hpp"
#include "lib/app_context.hpp"
#include "lib/guarded.hpp"
#include "orchestrate/download_queue_state.hpp"
#include "orchestrate/library_status.hpp"
#include "orchestrate/library_worker.hpp"

namespace vkcm {

bool is_product_active(DownloadQueueState& queue, std::int64_t prod_num);
// Active with a run that goes on: its cancel flag is not set. A run that a
// pause or removal has stopped may still be ending.
bool is_run_going_on(DownloadQueueState& queue, std::int64_t prod_num);
// Appends unless the product is already queued, or active with a run that
// goes on (its cancel flag not set); true when appended. A product whose
// run is ending (removed or paused) is queued and runs after that run.
bool enqueue_product(DownloadQueueState& queue, std::int64_t prod_num);
bool has_queued_products(DownloadQueueState& queue);
// The product's cancel flag in `active`. A product the runner has already
// claimed keeps the flag of its claim, so a pause or removal that reached
// the claim is not lost; otherwise a fresh (false) flag.
SharedFlag register_active_product(DownloadQueueState& queue, std::int64_t prod_num);
// The gate of the product's run in `active` (none when it is not there).
std::shared_ptr<RunGate> active_run_gate(DownloadQueueState& queue, std::int64_t prod_num);
// Takes the product out of `active` and closes its run's gate: the files a
// removal left to the run are deleted now.
void unregister_active_product(DownloadQueueState& queue, std::int64_t prod_num);
// True when the run behind the gate was removed.
bool run_was_removed(const std::shared_ptr<RunGate>& gate);
// Returns once `paused` reads false, polling every `slice`.
void wait_while_paused(const SharedFlag& paused,
                       std::chrono::milliseconds slice = std::chrono::milliseconds(100));

// Queues each product that is neither active nor queued and emits its
// queued status.
void queue_and_announce(Shell& shell, DownloadQueueState& queue, const std::vector<std::int64_t>& products);

using OutcomeSlot = Guarded<std::optional<LibraryOutcome>>;  // "outcome"

struct RunnerContext {
  AppContext& app;
  std::shared_ptr<DownloadState> downloads;
  std::shared_ptr<DownloadQueueState> queue;
  std::shared_ptr<DbState> db;
  LibraryWorker worker;
  // download_library: its own product and its outcome slot.
  std::optional<std::int64_t> own_product;
  std::shared_ptr<OutcomeSlot> outcome;
  // The resume kind of a product taken from the queue (none: `None`).
  std::function<ResumeKind(std::int64_t)> resume_kind_for;
};

// The context of this app's shared states and worker.
RunnerContext make_runner_context(AppContext& app);

// Tries to take the runner flag (compare-exchange from false).
bool try_become_runner(DownloadQueueState& queue);

// The queue runner, entered with `runner_active` already true; returns when
// it has left the queue (runner flag released).
void run_download_queue(RunnerContext& context);

// The commands' work.
LibraryOutcome download_library(AppContext& app, std::int64_t prod_num);
bool pause_downloads(DownloadQueueState& queue, DownloadState& downloads);
bool downloads_in_progress(DownloadQueueState& queue);
Result<bool> is_downloading(DownloadQueueState& queue, const DbState& db, std::int64_t prod_num);
// `downloads` may be null (then no running file is stopped).
Result<std::int64_t> remove_from_downloads(DownloadQueueState& queue, DownloadState* downloads, const DbState& db,
                                           std::int64_t prod_num);

}  // namespace vkcm
