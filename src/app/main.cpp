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

#include "app/build_version.hpp"
#include "app/startup.hpp"
#include "lib/app_config.hpp"
#include "lib/app_location.hpp"
#include "lib/child_process.hpp"
#include "lib/command_table.hpp"
#include "lib/data_dir_state.hpp"
#include "lib/host_text.hpp"
#include "lib/http_client.hpp"
#include "preferences/support_log.hpp"
#include "shell/gtk_shell.hpp"

extern "C" void vkcm_ui_register_resource(void);

namespace {

[[noreturn]] void fatal(const std::string& message) {
  vkcm::print_stderr_line(message);
  std::_Exit(101);
}

// Ends the process without running static destructors while task threads
// may still be inside libcurl, SQLite or a child process wait.
[[noreturn]] void end_process(int status) {
  vkcm::kill_all_children();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

[[maybe_unused]] const char* env_or_null(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// The configuration, assembled on a thread with a large stack.
vkcm::AppConfig assemble_config() {
  vkcm::AppConfig config = vkcm::AppConfig::built_in();
  config.version = vkcm::build_version();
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
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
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
  std::vector<std::string> arguments(argv + 1, argv + argc);
  bool automation = false;
#ifdef VKCM_TEST_HOOKS
  // Test build only: WebKitWebDriver drives the window through the
  // inspector server it names.
  for (const auto& a : arguments) automation = automation || a == "--automation";
#endif
  // Before anything reads the environment (WebKit reads it when its first
  // process starts): no inspector or remote-automation server, ever, except
  // the test driver's in the test build.
  vkcm::gtkshell::remove_inspector_variables(automation);
  (void)own_executable(argv[0]);

  vkcm::ensure_curl_global();
  notify_init("Velmora Manager");
  vkcm::AppConfig config = assemble_config_on_large_stack();

  if (!gtk_init_check(&argc, &argv)) {
    vkcm::print_stderr_line("Velmora Manager needs a desktop session: no display to open its window on"
                            " (DISPLAY or WAYLAND_DISPLAY)");
    end_process(1);
  }
  vkcm_ui_register_resource();

  vkcm::gtkshell::ShellOptions options;
  options.bundle_id = config.bundle_id;
  options.product_name = config.product_name;
  options.version = config.version;
  options.automation = automation;
  options.sandbox = vkcm::gtkshell::sandbox_available();
  options.executable = own_executable(argv[0]);
  options.arguments = arguments;
#ifdef VKCM_TEST_HOOKS
  if (const char* v = env_or_null("VKCM_TEST_OPEN_LOG")) options.open_log = v;
  if (const char* v = env_or_null("VKCM_TEST_FOLDER_ANSWER")) options.folder_answer_file = v;
  if (const char* v = env_or_null("VKCM_TEST_ACCELERATION"))
    options.acceleration = vkcm::gtkshell::acceleration_policy_named(v);
  if (const char* v = env_or_null("VKCM_TEST_PAINT_REPORT")) options.paint_report_file = v;
#endif
  vkcm::gtkshell::GtkShell shell(options);
  vkcm::AppContext app(config, shell);
  vkcm::CommandTable table(app);
  vkcm::register_all_commands(table);

  // Set up before the window exists: a fatal stop here starts no web process.
  if (auto r = vkcm::setup(app); !r)
    fatal("Failed to setup app: error encountered during setup hook: " + r.error());
  if (auto executable = vkcm::running_executable())
    vkcm::start_removing_install_leftovers(executable->parent_path());
  shell.create_window();
  shell.attach_commands(table);
  if (!options.sandbox) {
    if (auto data = app.states.find<vkcm::DataDirState>())
      (void)vkcm::append_support_log(vkcm::support_log_path(data->path), "warn",
                                     "the web content runs without a sandbox: bubblewrap (bwrap) is not available "
                                     "or cannot create its namespaces here");
  }

  gtk_main();
  end_process(0);
}
