/*
 * Connects the download queue to the command table. The handlers take the shared queue, download
 * and database states from the call, read a product number where one is needed, and pass these to
 * the queue's functions, whose results go out as JSON. Pausing works through one shared flag in
 * the queue state, which a worker run polls through WorkerRun::stop_requested.
 */
#include "orchestrate/queue_commands.hpp"

#include "db/db_state.hpp"
#include "download/download_commands.hpp"
#include "download/download_registry.hpp"
#include "orchestrate/download_queue.hpp"
#include "orchestrate/download_queue_state.hpp"
#include "orchestrate/file_refresh.hpp"

namespace vkcm {

void register_orchestrate_commands(CommandTable& table) {
  register_download_commands(table);
  register_refresh_commands(table);

  table.add({"download_library", CommandMode::Task, [](CommandCall& call) -> CommandResult {
               (void)call.state<DownloadState>("downloads");
               (void)call.state<DownloadQueueState>("queue");
               (void)call.state<DbState>("state");
               const std::int64_t prod_num = call.i64("prodNum");
               return raw_json_answer(library_outcome_json(download_library(call.app(), prod_num)));
             }});
  table.add({"pause_downloads", CommandMode::Sync, [](CommandCall& call) -> CommandResult {
               auto queue = call.state<DownloadQueueState>("queue");
               auto downloads = call.state<DownloadState>("downloads");
               return json(pause_downloads(*queue, *downloads));
             }});
  table.add({"resume_downloads", CommandMode::Sync, [](CommandCall& call) -> CommandResult {
               auto queue = call.state<DownloadQueueState>("queue");
               // Clearing the flag queues nothing and starts no runner; resume_pending_downloads
               // does that for libraries left with unfinished work.
               queue->paused->exchange(false);
               return json(true);
             }});
  table.add({"downloads_paused", CommandMode::Sync, [](CommandCall& call) -> CommandResult {
               auto queue = call.state<DownloadQueueState>("queue");
               // True says that a pause is in force, not that work has stopped: a run goes on
               // until it next checks the flag.
               return json(queue->paused->load());
             }});
  table.add({"downloads_in_progress", CommandMode::Sync, [](CommandCall& call) -> CommandResult {
               auto queue = call.state<DownloadQueueState>("queue");
               return json(downloads_in_progress(*queue));
             }});
  table.add({"is_downloading", CommandMode::Sync, [](CommandCall& call) -> CommandResult {
               auto queue = call.state<DownloadQueueState>("queue");
               auto db = call.state<DbState>("state");
               const std::int64_t prod_num = call.i64("prodNum");
               auto r = is_downloading(*queue, *db, prod_num);
               // A failed check goes out as an error, so an answer of false means that the check
               // itself succeeded.
               if (!r) return std::move(r).take_error();
               return json(*r);
             }});
  table.add({"remove_from_downloads", CommandMode::Sync, [](CommandCall& call) -> CommandResult {
               auto queue = call.state<DownloadQueueState>("queue");
               auto db = call.state<DbState>("state");
               const std::int64_t prod_num = call.i64("prodNum");
               // Passed on as a raw pointer, while the queue and database states are dereferenced;
               // the local handle stays in scope until the call returns.
               auto downloads = call.app().states.find<DownloadState>();
               auto r = remove_from_downloads(*queue, downloads.get(), *db, prod_num);
               if (!r) return std::move(r).take_error();
               return json(*r);
             }});
}

}  // namespace vkcm
