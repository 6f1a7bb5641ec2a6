#include "shell/gtk_shell.hpp"

#include <gio/gunixinputstream.h>
#include <libnotify/notify.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>

#include "lib/bridge_message.hpp"
#include "lib/confined_file.hpp"
#include "lib/glib_handles.hpp"
#include "lib/host_text.hpp"
#include "shell/command_thread.hpp"
#include "shell/first_paint_script.h"
#include "shell/main_thread.hpp"
#include "shell/mime_types.hpp"

extern const unsigned char vkcm_bridge_js[];
extern const std::size_t vkcm_bridge_js_size;
extern char** environ;

namespace vkcm::gtkshell {

namespace {

constexpr const char* kAppScheme = "velmora-app";
constexpr const char* kFileScheme = "velmora-file";
constexpr const char* kStartPage = "velmora-app://app/index.html";
constexpr const char* kResourceRoot = "/com/velmora/manager/ui";
// The user message that carries an answer or event to the bridge's web
// process extension (web_extension/bridge_extension.cpp), and the folder
// beside the program that holds the extension.
constexpr const char* kBridgeMessage = "velmora.deliver";
constexpr const char* kExtensionFolder = "web-extensions";
constexpr const char* kExtensionFile = "libvelmora-bridge.so";
// The shell behind a web view (for replies that arrive after a call).
constexpr const char* kShellKey = "velmora-shell";
// The page's policy (as its index.html states it), sent with every answer
// of the app's schemes.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' velmora-file: data:; "
    "font-src 'self'; connect-src 'self'; frame-src 'none'; child-src 'none'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'";

void finish_response(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size, const std::string& type,
                     guint status, const char* reason) {
  GObjectPtr<WebKitURISchemeResponse> owned(webkit_uri_scheme_response_new(stream, size));
  WebKitURISchemeResponse* response = owned.get();
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, status, reason);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
}

// A plain 404 answer under the page's policy (not WebKit's error page).
void finish_not_found(WebKitURISchemeRequest* request, const char*) {
  static const char kBody[] = "not found\n";
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(kBody, sizeof kBody - 1, nullptr));
  finish_response(request, stream.get(), sizeof kBody - 1, "text/plain", 404, "Not Found");
}

void finish_with_stream(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size, const std::string& path) {
  finish_response(request, stream, size, mime_type_for(path), 200, "OK");
}

// Only editing entries stay in the page's context menu: nothing that opens,
// downloads, reloads, inspects or leaves the app.
bool is_editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      return true;
    default:
      return false;
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* i = items; i; i = i->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(i->data);
    if (webkit_context_menu_item_is_separator(item) || !is_editing_action(webkit_context_menu_item_get_stock_action(item)))
      webkit_context_menu_remove(menu, item);
  }
  g_list_free(items);
  // No menu at all when nothing is left (and no separator alone).
  GList* left = webkit_context_menu_get_items(menu);
  return left == nullptr ? TRUE : FALSE;
}

// The page never downloads by itself: the host does the downloads.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

// The window's size: 755 by 755, or less where the screen's work area (the
// monitor less its panels) is smaller; the page scrolls what does not fit.
constexpr int kWindowSize = 755;

GdkRectangle window_work_area() {
  GdkRectangle area{0, 0, kWindowSize, kWindowSize};
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return area;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// Printing is refused.
gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }

bool is_web_page(const char* uri) {
  const char* scheme = g_uri_peek_scheme(uri);  // interned, lower-case
  return scheme && (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
}

// The numbers of "MAJOR.MINOR.PATCH[-pre][+build]"; what is missing reads 0.
void set_application_version(WebKitApplicationInfo* info, const std::string& version) {
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
}

}  // namespace

// The page is a flat, mostly static form: painting it on the CPU costs
// nothing to notice. Compositing through OpenGL, on a desktop without a GPU
// (Mesa's software renderer), adds about 90 MiB to the web process, starts
// no sooner, and in the window benchmark (bench/window_bench.py) sometimes
// left the window blank for seconds after the page had painted.
const WebKitHardwareAccelerationPolicy kDefaultAcceleration = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;

std::optional<WebKitHardwareAccelerationPolicy> acceleration_policy_named(std::string_view name) {
  if (name == "on-demand") return WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
  if (name == "always") return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  if (name == "never") return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  return std::nullopt;
}

GtkShell::GtkShell(ShellOptions options) : options_(std::move(options)) {}

GtkShell::~GtkShell() {
  if (session_bus_) g_object_unref(session_bus_);
}

void GtkShell::create_window() {
  context_ = webkit_web_context_new_ephemeral();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kFileScheme);
  webkit_web_context_register_uri_scheme(context_, kAppScheme, &GtkShell::on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(context_, kFileScheme, &GtkShell::on_file_scheme, this, nullptr);
  g_signal_connect(context_, "download-started", G_CALLBACK(&on_download_started), nullptr);
  // The web process runs in WebKit's bubblewrap sandbox where the system
  // has it; it reads nothing of the file system beyond what WebKit itself
  // needs (the page and its files come through the app's schemes).
  if (options_.sandbox) webkit_web_context_set_sandbox_enabled(context_, TRUE);
  // The bridge's extension in the web process, when it is installed beside
  // the program (WebKit lets the sandbox read that folder).
  const std::filesystem::path extensions = options_.executable.parent_path() / kExtensionFolder;
  std::error_code missing;
  if (!options_.executable.empty() && std::filesystem::is_regular_file(extensions / kExtensionFile, missing)) {
    webkit_web_context_set_web_extensions_directory(context_, extensions.c_str());
    bridge_extension_ = true;
  }
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::velmora", G_CALLBACK(&GtkShell::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content, "velmora");
  std::string bridge(reinterpret_cast<const char*>(vkcm_bridge_js), vkcm_bridge_js_size);
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "allow-file-access-from-file-urls", FALSE,
      "allow-universal-access-from-file-urls", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-write-console-messages-to-stdout", FALSE, "enable-back-forward-navigation-gestures", FALSE,
      "enable-javascript", TRUE, nullptr);
  // A window driven by WebKitWebDriver (test build) keeps WebKit's own
  // policy unless a test names one: WebKit's automation screenshots never
  // answer for a window that does not composite.
  if (options_.acceleration || !options_.automation)
    webkit_settings_set_hardware_acceleration_policy(settings, options_.acceleration.value_or(kDefaultAcceleration));

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                                       "settings", settings, "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_object_set_data(G_OBJECT(view_), kShellKey, this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkShell::on_create), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkShell::on_button_press), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(&GtkShell::on_button_release), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&on_context_menu), nullptr);
  g_signal_connect(view_, "print", G_CALLBACK(&on_print), nullptr);
  if (options_.paint_report_file) g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, options_.product_name.c_str());
  const GdkRectangle area = window_work_area();
  const int width = area.width > 0 ? std::min(kWindowSize, area.width) : kWindowSize;
  const int height = area.height > 0 ? std::min(kWindowSize, area.height) : kWindowSize;
  gtk_window_set_default_size(window_, width, height);
  gtk_widget_set_size_request(GTK_WIDGET(window_), width, height);
  gtk_window_set_resizable(window_, FALSE);
  gtk_window_set_decorated(window_, FALSE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // A close request from the page (or the automation session) ends the window.
  g_signal_connect_swapped(view_, "close", G_CALLBACK(gtk_widget_destroy), window_);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShell::on_window_destroyed), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(&GtkShell::on_active_changed), this);
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);

  webkit_web_view_load_uri(view_, kStartPage);
}

void GtkShell::on_window_destroyed(GtkWidget*, gpointer self_ptr) {
  // Answers and events still queued for the main loop find no page.
  auto* self = static_cast<GtkShell*>(self_ptr);
  self->view_ = nullptr;
  self->window_ = nullptr;
  gtk_main_quit();
}

void GtkShell::on_active_changed(GObject*, GParamSpec*, gpointer self_ptr) {
  // The page draws its own window buttons and greys them while another
  // window is active.
  auto* self = static_cast<GtkShell*>(self_ptr);
  if (!self->window_) return;
  self->deliver("event", "window://focus", 0, true, gtk_window_is_active(self->window_) ? "true" : "false");
}

void GtkShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  static const char kPaintScript[] = VKCM_FIRST_PAINT_SCRIPT;
  webkit_web_view_call_async_javascript_function(
      view, kPaintScript, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer self_ptr) {
        auto* self = static_cast<GtkShell*>(self_ptr);
        GObjectPtr<JSCValue> value(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr));
        if (!value) return;
        GText text(jsc_value_to_string(value.get()));
        std::ofstream(*self->options_.paint_report_file) << (text ? text.get() : "") << '\n';
      },
      self_ptr);
}

void GtkShell::attach_commands(CommandTable& table) { commands_ = std::make_unique<CommandThread>(table); }

// ---- the bridge -------------------------------------------------------

bool GtkShell::from_our_page() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri && std::string_view(uri).rfind(std::string(kAppScheme) + "://app/", 0) == 0;
}

void GtkShell::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  // Only the app's own page in the main frame reaches the commands: the
  // bridge is injected there alone and navigation never leaves the app scheme.
  if (!self->from_our_page()) return;
  // The message boundary: nothing the page sends may end the process.
  try {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (jsc_value_is_string(value)) {
      GText text(jsc_value_to_string(value));
      self->handle_message(text ? std::string(text.get()) : std::string());
      return;
    }
    // Not the bridge's JSON text: refused, and answered when it names a call.
    std::optional<double> id;
    if (jsc_value_is_object(value)) {
      GObjectPtr<JSCValue> id_value(jsc_value_object_get_property(value, "id"));
      if (id_value && jsc_value_is_number(id_value.get())) id = jsc_value_to_double(id_value.get());
    }
    self->refuse_message(BridgeRefusal{id, "invalid message from the page: it must be JSON text"});
  } catch (const std::exception& e) {
    print_stderr_line(std::string("bridge: a page message could not be handled: ") + e.what());
  } catch (...) {
    print_stderr_line("bridge: a page message could not be handled");
  }
}

void GtkShell::refuse_message(const BridgeRefusal& refusal) {
  print_stderr_line("bridge: " + refusal.error);
  if (refusal.id && std::isfinite(*refusal.id)) deliver("answer", "", *refusal.id, false, to_json_text(json(refusal.error)));
}

void GtkShell::handle_message(const std::string& text) {
  BridgeMessage message = read_bridge_message(text);
  if (auto* refusal = std::get_if<BridgeRefusal>(&message)) return refuse_message(*refusal);
  if (auto* invoke = std::get_if<BridgeInvoke>(&message)) {
    double id = invoke->id;
    CommandMessage call;
    call.name = std::move(invoke->command);
    call.args = std::move(invoke->args);
    call.window = "main";
    call.respond = [this, id](bool ok, std::string answer) {
      run_on_main([this, id, ok, answer = std::move(answer)]() mutable {
        deliver("answer", "", id, ok, std::move(answer));
      });
    };
    if (commands_) {
      commands_->post(std::move(call));
    } else {
      call.respond(false, to_json_text(json("the application is still starting")));
    }
  } else if (auto* window_op = std::get_if<BridgeWindowOp>(&message)) {
    const std::string& op = window_op->op;
    if (!window_) return;
    if (op == "minimize") {
      gtk_window_iconify(window_);
    } else if (op == "close") {
      gtk_window_close(window_);
    } else if (op == "drag" && press_button_ != 0) {
      gtk_window_begin_move_drag(window_, press_button_, static_cast<int>(press_x_), static_cast<int>(press_y_),
                                 press_time_);
    }
  }
}

void GtkShell::deliver(const char* kind, const std::string& key, double id, bool ok, std::string text) {
  if (!view_) return;
  heap_trim_.passed(text.size());
  if (!bridge_extension_) return deliver_by_call(kind, key.c_str(), id, ok, text.c_str());
  // The text goes out as bytes, not converted: the tuple is written once
  // when the message is sent, and the page decodes it once.
  auto owned = std::make_unique<std::string>(std::move(text));
  const std::string& bytes = *owned;
  GVariant* text_value = g_variant_new_from_data(
      G_VARIANT_TYPE_BYTESTRING, bytes.data(), bytes.size(), TRUE,
      [](gpointer p) { std::unique_ptr<std::string>(static_cast<std::string*>(p)); }, owned.release());
  GVariant* parameters =
      g_variant_ref_sink(g_variant_new("(ssdb@ay)", kind, key.c_str(), id, ok ? TRUE : FALSE, text_value));
  webkit_web_view_send_message_to_page(view_, webkit_user_message_new(kBridgeMessage, parameters), nullptr,
                                       &GtkShell::on_delivered, parameters);
}

void GtkShell::on_delivered(GObject* view, GAsyncResult* result, gpointer parameters_ptr) {
  GVariantPtr parameters(static_cast<GVariant*>(parameters_ptr));
  GError* raw = nullptr;
  GObjectPtr<WebKitUserMessage> reply(webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &raw));
  GErrorPtr error(raw);
  if (!error || !g_error_matches(error.get(), WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE)) return;
  // The page had no bridge to take it (still loading): delivered the way
  // that waits for nothing.
  auto* self = static_cast<GtkShell*>(g_object_get_data(view, kShellKey));
  if (!self || !self->view_) return;
  const char* kind = nullptr;
  const char* key = nullptr;
  double id = 0;
  gboolean ok = FALSE;
  GVariant* text_raw = nullptr;
  g_variant_get(parameters.get(), "(&s&sdb@ay)", &kind, &key, &id, &ok, &text_raw);
  GVariantPtr text_value(text_raw);
  gsize size = 0;
  const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(text_value.get(), &size, 1));
  self->deliver_by_call(kind, key, id, ok, std::string(bytes ? bytes : "", size).c_str());
}

void GtkShell::deliver_by_call(const char* kind, const char* key, double id, bool ok, const char* text) {
  if (!view_) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "kind", g_variant_new_string(kind));
  if (std::string_view(kind) == "answer")
    g_variant_builder_add(&args, "{sv}", "key", g_variant_new_double(id));
  else
    g_variant_builder_add(&args, "{sv}", "key", g_variant_new_string(key));
  // Booleans do not cross this call; 1 and 0 do.
  g_variant_builder_add(&args, "{sv}", "ok", g_variant_new_int32(ok ? 1 : 0));
  g_variant_builder_add(&args, "{sv}", "text", g_variant_new_string(text));
  webkit_web_view_call_async_javascript_function(
      view_, "if (window.__velmoraDeliver) window.__velmoraDeliver(kind, key, ok === 1, text);", -1,
      g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::emit(std::string_view event, const Payload& payload) {
  run_on_main([this, name = std::string(event), text = to_json_text(payload)]() mutable {
    deliver("event", name, 0, true, std::move(text));
  });
}

// ---- navigation -------------------------------------------------------

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self_ptr) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* self = static_cast<GtkShell*>(self_ptr);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string app_prefix = std::string(kAppScheme) + "://app/";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && std::string_view(uri).rfind(app_prefix, 0) == 0) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Nothing else is shown in the window. A link to a web page that the user
  // followed opens in the browser instead.
  if (uri && is_web_page(uri) && webkit_navigation_action_is_user_gesture(action)) (void)self->open_uri(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* GtkShell::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean GtkShell::on_button_release(GtkWidget*, GdkEventButton*, gpointer self_ptr) {
  // A drag starts only from a press that is still held.
  static_cast<GtkShell*>(self_ptr)->press_button_ = 0;
  return FALSE;
}

gboolean GtkShell::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  if (event->type == GDK_BUTTON_PRESS) {
    self->press_button_ = static_cast<int>(event->button);
    self->press_x_ = event->x_root;
    self->press_y_ = event->y_root;
    self->press_time_ = event->time;
  }
  return FALSE;
}

// ---- the app's schemes -------------------------------------------------

void GtkShell::on_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  GText decoded(g_uri_unescape_string(path.c_str(), nullptr));
  if (!decoded || std::string_view(decoded.get()).find("..") != std::string_view::npos)
    return finish_not_found(request, "not found");
  const std::string resource = std::string(kResourceRoot) + decoded.get();
  GBytes* bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return finish_not_found(request, "not found");
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  finish_with_stream(request, stream.get(), static_cast<gint64>(g_bytes_get_size(bytes)), decoded.get());
  g_bytes_unref(bytes);
}

void GtkShell::on_file_scheme(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  auto root = self->data_dir();
  // %00 makes the decoding fail: a NUL never reaches the file system.
  GText decoded(g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr));
  if (!root || !decoded) return finish_not_found(request, "not found");
  auto file = open_confined(*root, decoded.get());
  if (!file) return finish_not_found(request, "not found");
  struct stat st {};
  ::fstat(file->get(), &st);
  GObjectPtr<GInputStream> stream(g_unix_input_stream_new(file->release(), TRUE));
  finish_with_stream(request, stream.get(), st.st_size, decoded.get());
}

// ---- automation (end-to-end tests) -------------------------------------

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->options_.product_name.c_str());
  set_application_version(info, self->options_.version);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::on_automation_create_view), self);
}

WebKitWebView* GtkShell::on_automation_create_view(WebKitAutomationSession*, gpointer self_ptr) {
  // The driver gets the one existing view; the app never opens a second.
  return static_cast<GtkShell*>(self_ptr)->view_;
}

// ---- desktop services ---------------------------------------------------

Result<std::filesystem::path> GtkShell::data_dir() {
  const char* base = g_get_user_data_dir();
  if (!base || !*base) return fail("unknown application data folder");
  return std::filesystem::path(base) / options_.bundle_id;
}

void GtkShell::relaunch() {
  // The new process is never driven or inspected: no automation switch and
  // no inspector or automation variable goes on to it.
  std::vector<std::string> words;
  words.push_back(options_.executable.string());
  for (const auto& a : options_.arguments)
    if (a != "--automation") words.push_back(a);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e)
    if (!is_inspector_variable(std::string_view(*e).substr(0, std::string_view(*e).find('=')))) env.push_back(*e);
  env.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, options_.executable.c_str(), nullptr, nullptr, argv.data(), env.data());
  if (rc != 0) {
    print_stderr_line("cannot relaunch " + path_text(options_.executable) + ": " + std::strerror(rc));
    return;
  }
  run_on_main([this] {
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  });
}

std::optional<std::string> GtkShell::pick_folder(const std::optional<std::string>& start_folder) {
  if (options_.folder_answer_file) {
    std::ifstream in(*options_.folder_answer_file);
    std::string answer;
    std::getline(in, answer);
    if (answer.empty()) return std::nullopt;
    return answer;
  }
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = answer->get_future();
  run_on_main([this, answer, start_folder] {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new("Select Folder", window_,
                                                                GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select",
                                                                "_Cancel");
    if (start_folder && !start_folder->empty())
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start_folder->c_str());
    struct Pending {
      std::shared_ptr<std::promise<std::optional<std::string>>> answer;
    };
    auto pending = std::make_unique<Pending>(Pending{answer});
    g_signal_connect_data(
        chooser, "response",
        G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          std::optional<std::string> picked;
          if (response == GTK_RESPONSE_ACCEPT) {
            GText name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
            if (name) picked = name.get();
          }
          p->answer->set_value(std::move(picked));
          g_object_unref(dialog);
        }),
        pending.release(), [](gpointer data, GClosure*) { std::unique_ptr<Pending>(static_cast<Pending*>(data)); },
        G_CONNECT_DEFAULT);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  return future.get();
}

Result<void> GtkShell::notify(const std::string& title, const std::string& body) {
  if (!notify_is_initted() && !notify_init(options_.product_name.c_str()))
    return fail("notifications are not available");
  // The body is plain text here; the notification server reads markup.
  const std::string body_text = notification_body_text(body);
  GObjectPtr<NotifyNotification> note(notify_notification_new(title.c_str(), body_text.c_str(), nullptr));
  GError* raw = nullptr;
  gboolean shown = notify_notification_show(note.get(), &raw);
  GErrorPtr error(raw);
  if (!shown) return fail(error ? error->message : "the notification could not be shown");
  return ok();
}

void GtkShell::set_progress(std::optional<double> fraction) {
  std::call_once(session_bus_once_, [this] { session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); });
  if (!session_bus_) return;
  // The launcher-entry signal that docks and task bars show as progress.
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
  const bool visible = fraction && std::isfinite(*fraction);
  g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(visible ? *fraction : 0.0));
  g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(visible));
  const std::string app_uri = "application://" + options_.bundle_id + ".desktop";
  g_dbus_connection_emit_signal(session_bus_, nullptr, "/com/velmora/manager/launcher",
                                "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", app_uri.c_str(), &props), nullptr);
}

Result<void> GtkShell::open_uri(const std::string& uri) {
  if (options_.open_log) {
    std::ofstream log(*options_.open_log, std::ios::app);
    log << uri << '\n';
    return ok();
  }
  GError* raw = nullptr;
  // Hands the address to the desktop's default handler and returns at once.
  gboolean launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
  GErrorPtr error(raw);
  if (!launched) return fail(error ? error->message : "no application can open it");
  return ok();
}

bool sandbox_available() {
  GText bwrap(g_find_program_in_path("bwrap"));
  if (!bwrap) return false;
  // The namespaces WebKit asks for; a system that refuses them (no user
  // namespaces) would leave the page without a web process.
  const char* argv[] = {bwrap.get(), "--ro-bind", "/", "/", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
                        "--unshare-net", "--unshare-user-try", "--die-with-parent", "--", "/bin/true", nullptr};
  gint status = -1;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
                    nullptr, nullptr, &status, nullptr))
    return false;
  return g_spawn_check_wait_status(status, nullptr);
}

bool is_inspector_variable(std::string_view name) {
  return name.rfind("WEBKIT_INSPECTOR", 0) == 0 || name.rfind("WEBKIT_AUTOMATION", 0) == 0 ||
         name.rfind("WEBKIT_REMOTE_INSPECTOR", 0) == 0 || name == "WEBKIT_DEVELOPER_EXTRAS";
}

std::vector<std::string> remove_inspector_variables(bool keep_driver_server) {
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    if (!is_inspector_variable(name)) continue;
    if (keep_driver_server && name == "WEBKIT_INSPECTOR_SERVER") continue;
    names.push_back(std::move(name));
  }
  for (const auto& n : names) ::unsetenv(n.c_str());
  return names;
}

}  // namespace vkcm::gtkshell
