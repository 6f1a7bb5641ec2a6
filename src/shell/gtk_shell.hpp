#pragma once
// The desktop shell on GTK 3 and WebKitGTK: the one window with the embedded
// front end, the command bridge, and the desktop services of the Shell
// interface.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/app_context.hpp"
#include "lib/bridge_message.hpp"
#include "lib/command_table.hpp"
#include "lib/quiet_heap_trim.hpp"
#include "lib/shell.hpp"

namespace vkcm::gtkshell {

class CommandThread;

struct ShellOptions {
  std::string bundle_id;
  std::string product_name = "Velmora Manager";
  std::string version;
  bool automation = false;                 // let WebKitWebDriver drive the window (test build only)
  bool sandbox = false;                    // run the web process in WebKit's bubblewrap sandbox
  // How the web view composites; unset: kDefaultAcceleration (WebKit's own
  // policy when driven by automation).
  std::optional<WebKitHardwareAccelerationPolicy> acceleration;
  std::filesystem::path executable;        // path of the running program, for relaunch
  std::vector<std::string> arguments;      // the original arguments (after argv[0])
  std::optional<std::filesystem::path> open_log;  // test builds: record opened URIs instead
  // Test builds: the folder picker answers with this file's content instead
  // of asking (an empty file is a cancelled picker).
  std::optional<std::filesystem::path> folder_answer_file;
  // Test builds: once the page has loaded, its first paint (as the page
  // measured it) is written to this file (for the window benchmark).
  std::optional<std::filesystem::path> paint_report_file;
};

// The compositing policy of the window: see kDefaultAcceleration in
// gtk_shell.cpp for why.
extern const WebKitHardwareAccelerationPolicy kDefaultAcceleration;

// A policy by its name ("on-demand", "always", "never"); none for another.
std::optional<WebKitHardwareAccelerationPolicy> acceleration_policy_named(std::string_view name);

// The environment variables through which WebKit would open its inspector
// or a remote-automation server.
bool is_inspector_variable(std::string_view name);

// Removes those variables from the process environment (before WebKit
// reads them, single-threaded); with `keep_driver_server` the one that the
// test driver's automation session needs stays. Answers the names removed.
std::vector<std::string> remove_inspector_variables(bool keep_driver_server);

// True when WebKit's web-process sandbox can run here: bubblewrap is
// installed and can set up its namespaces.
bool sandbox_available();

class GtkShell final : public Shell {
 public:
  explicit GtkShell(ShellOptions options);
  ~GtkShell() override;

  // Main thread: builds the window and its web view and starts loading the
  // page. Commands are answered once attach_commands has been called.
  void create_window();
  void attach_commands(CommandTable& table);
  GtkWindow* window() const { return window_; }

  // Shell
  void emit(std::string_view event, const Payload& payload) override;
  Result<std::filesystem::path> data_dir() override;
  void relaunch() override;
  std::optional<std::string> pick_folder(const std::optional<std::string>& start_folder) override;
  Result<void> notify(const std::string& title, const std::string& body) override;
  void set_progress(std::optional<double> fraction) override;
  Result<void> open_uri(const std::string& uri) override;

 private:
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_file_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
  static void on_window_destroyed(GtkWidget*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer self);
  static void on_active_changed(GObject*, GParamSpec*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

  void handle_message(const std::string& text);
  void refuse_message(const BridgeRefusal& refusal);
  // Hands an answer or event to the page: through the bridge's web process
  // extension where it is loaded, else (and for what it leaves unhandled)
  // as a call of the page's bridge function.
  void deliver(const char* kind, const std::string& key, double id, bool ok, std::string text);
  void deliver_by_call(const char* kind, const char* key, double id, bool ok, const char* text);
  static void on_delivered(GObject* view, GAsyncResult* result, gpointer parameters);
  bool from_our_page() const;

  ShellOptions options_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<CommandThread> commands_;
  bool bridge_extension_ = false;  // the web process extension is installed beside the program
  QuietHeapTrim heap_trim_;        // what bursts of answers and events leave freed in the heap
  GDBusConnection* session_bus_ = nullptr;
  std::once_flag session_bus_once_;

  // The last button press in the page: where a window drag starts.
  int press_button_ = 0;
  double press_x_ = 0, press_y_ = 0;
  guint32 press_time_ = 0;
};

}  // namespace vkcm::gtkshell
