#include "app/startup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "api/api_client_state.hpp"
#include "db/database.hpp"
#include "db/db_state.hpp"
#include "download/download_registry.hpp"
#include "lib/data_dir_state.hpp"
#include "lib/host_text.hpp"
#include "lib/task_runtime.hpp"
#include "orchestrate/download_queue_state.hpp"
#include "orchestrate/update_record.hpp"
#include "preferences/keychain.hpp"
#include "updater/installer.hpp"

namespace vkcm {

namespace {

// Creates the folder and its missing parents. The data folder itself is
// private to the user; parents get the usual mode.
Result<void> create_data_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) {
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  if (!std::filesystem::is_directory(folder, ec)) return fail(os_error_text(ENOTDIR));
  return ok();
}

}  // namespace

Result<void> setup(AppContext& app) {
  auto folder = app.shell.data_dir();
  if (!folder) return std::move(folder).take_error();
  if (auto r = create_data_folder(*folder); !r) return r;

  const auto db_path = *folder / "vkcm.db";
  if (auto db = db::open_database(db_path); !db)
    print_stderr_line("failed to initialise database at " + path_text(db_path) + ": " + db.error());
  else
    // Before anything can start a run: an update that an ended process
    // left half-moved is put back (or finished), whether or not anyone
    // signs in, and what finished updates left behind goes.
    settle_updates_at_start(*db);

  app.states.manage(std::make_shared<DbState>(DbState{db_path}));
  app.states.manage(std::make_shared<KeychainStore>(KeychainStore{"Velmora Manager", make_system_keychain()}));

  HttpClient::Options api_options;
  api_options.ca_file = app.config.ca_file;
  auto api_client = HttpClient::create(api_options);
  if (!api_client) return std::move(api_client).take_error();
  app.states.manage(std::make_shared<ApiClientState>(ApiClientState{app.config.store_base_url, *api_client}));

  HttpClient::Options download_options;
  download_options.stall_timeout = std::chrono::seconds(60);
  download_options.ca_file = app.config.ca_file;
  auto download_client = HttpClient::create(download_options);
  if (!download_client) return std::move(download_client).take_error();
  auto downloads = std::make_shared<DownloadState>();
  downloads->client = *download_client;
  app.states.manage(std::move(downloads));

  app.states.manage(std::make_shared<DownloadQueueState>());
  app.states.manage(std::make_shared<DataDirState>(DataDirState{*folder}));
  return ok();
}

void start_removing_install_leftovers(std::filesystem::path app_folder) {
  TaskRuntime::spawn([folder = std::move(app_folder)] { updater::remove_install_leftovers(folder); });
}

}  // namespace vkcm
