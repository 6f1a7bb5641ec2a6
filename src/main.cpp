// Velmora Manager: joins the core (states, commands) and the GTK shell.
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app_config.hpp"
#include "app_location.hpp"
#include "child_process.hpp"
#include "command_table.hpp"
#include "gtk_shell.hpp"
#include "http_client.hpp"
#include "startup.hpp"

// Starts the program, runs the GTK main loop and ends the process. The configuration is built on a
// helper thread and joined before GTK starts; its values then fill the shell options, and the
// shell, application context and command table are built on one another in that order. Setup must
// succeed before the commands are attached to the window. The endings written here go through
// _Exit, so the objects in main are not destroyed.
extern "C" void vkcm_ui_register_resource(void);

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// Ends the process without running static destructors while task threads
// may still be inside libcurl, SQLite or a child process wait.
[[noreturn]] void end_process(int status) {
  // Must come first: _Exit runs no exit handlers, so nothing after it could stop the children.
  vkcm::kill_all_children();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// A variable set to an empty string counts as unset. Its callers exist only under VKCM_TEST_HOOKS,
// hence maybe_unused.
[[maybe_unused]] const char* env_or_null(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// The configuration, assembled on a thread with a large stack.
vkcm::AppConfig assemble_config() {
  vkcm::AppConfig config = vkcm::AppConfig::built_in();
#ifdef VKCM_TEST_HOOKS
  // Test build only: the release build never reads these.
  if (const char* v = env_or_null("VKCM_TEST_CA_FILE")) config.ca_file = v;
  if (const char* v = env_or_null("VKCM_TEST_STORE_URL")) config.store_base_url = v;
  if (const char* v = env_or_null("VKCM_TEST_SITE_ROOT")) config.store_site_root = v;
  if (const char* v = env_or_null("VKCM_TEST_UPDATE_ENDPOINT")) config.update_endpoint = v;
  if (const char* v = env_or_null("VKCM_TEST_UPDATE_PUBKEY")) config.update_pubkey = v;
#endif
  return config;
}

vkcm::AppConfig assemble_config_on_large_stack() {
  struct Job {
    std::optional<vkcm::AppConfig> config;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  // The job lives on this function's stack; the join below keeps it alive until the thread has
  // finished writing to it.
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        // An exception leaving a thread's start routine would terminate the process, so it is
        // swallowed here and shows up as an empty job.config after the join.
        try {
          static_cast<Job*>(p)->config = assemble_config();
        } catch (...) {
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.config) {
    std::fprintf(stderr, "the application configuration failed during its creation\n");
    end_process(101);
  }
  return std::move(*job.config);
}

// The program's own path, learnt before an update can replace it.
std::filesystem::path own_executable(const char* argv0) {
  auto path = vkcm::running_executable();
  return path ? *path : std::filesystem::path(argv0);
}

}  // namespace

int main(int argc, char** argv) {
  (void)own_executable(argv[0]);
  // Copied before gtk_init, which removes the options it recognises from argv; the shell still
  // receives the full list.
  std::vector<std::string> arguments(argv + 1, argv + argc);
  bool automation = false;
  // Only an exact match counts: "--automation=1" leaves the flag false.
  for (const auto& a : arguments) automation = automation || a == "--automation";
  // The inspector server is for the test driver only.
  if (!automation) g_unsetenv("WEBKIT_INSPECTOR_SERVER");

  vkcm::ensure_curl_global();
  notify_init("Velmora Manager");
  vkcm::AppConfig config = assemble_config_on_large_stack();

  gtk_init(&argc, &argv);
  vkcm_ui_register_resource();

  vkcm::gtkshell::ShellOptions options;
  options.bundle_id = config.bundle_id;
  options.product_name = config.product_name;
  options.version = config.version;
  options.automation = automation;
  options.executable = own_executable(argv[0]);
  options.arguments = arguments;
#ifdef VKCM_TEST_HOOKS
  if (const char* v = env_or_null("VKCM_TEST_OPEN_LOG")) options.open_log = v;
  if (const char* v = env_or_null("VKCM_TEST_FOLDER_ANSWER")) options.folder_answer_file = v;
#endif
  vkcm::gtkshell::GtkShell shell(options);
  vkcm::AppContext app(config, shell);
  vkcm::CommandTable table(app);
  vkcm::register_all_commands(table);

  shell.create_window();
  if (auto r = vkcm::setup(app); !r)
    fatal("Failed to setup app: error encountered during setup hook: " + r.error());
  shell.attach_commands(table);

  gtk_main();
  // Reached once the main loop has been quit.
  end_process(0);
}
