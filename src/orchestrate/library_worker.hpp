#pragma once
// What the queue runner hands each library to: one worker run that takes the
// library from its rows to an installed folder, or stops at a flag.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "db/db_state.hpp"
#include "download/download_registry.hpp"
#include "lib/app_context.hpp"
#include "lib/result.hpp"
#include "orchestrate/download_queue_state.hpp"
#include "orchestrate/library_status.hpp"

namespace vkcm {

// (application, downloads, queue, database, product number, resume kind):
// the run's outcome, or an error text. Called on the runner's task; the call
// returns when the run has ended.
using LibraryWorker = std::function<Result<LibraryOutcome>(
    AppContext& app, const std::shared_ptr<DownloadState>& downloads,
    const std::shared_ptr<DownloadQueueState>& queue, const std::shared_ptr<DbState>& db, std::int64_t prod_num,
    ResumeKind resume_kind)>;

// The product worker (defined in the worker's own source file).
Result<LibraryOutcome> install_library(AppContext& app, const std::shared_ptr<DownloadState>& downloads,
                                       const std::shared_ptr<DownloadQueueState>& queue,
                                       const std::shared_ptr<DbState>& db, std::int64_t prod_num,
                                       ResumeKind resume_kind);

// A worker registered in the app's states takes the place of
// install_library (tests script the worker this way).
struct LibraryWorkerHook {
  LibraryWorker worker;
};

// Named points of a worker run: "download" (a file's first bytes arrived;
// the number is the file's place in the run, from 1), "unpack" (an
// archive's first percentage), "rename" (before each rename of an update's
// move, numbered from 1), "moved" (the move is done, not yet recorded) and
// "recording" (the move is closed in its journal, the library not yet
// recorded). Tests register one to interrupt a run at an exact point; the
// application never does.
struct WorkerPointHook {
  std::function<void(std::int64_t prod_num, std::string_view point, std::size_t number)> at;
};

// The worker the runners of this app call.
LibraryWorker library_worker_for(AppContext& app);

}  // namespace vkcm
