/* The reference window of the window benchmark: a bare WebKitGTK window of
 * the app's size showing a built page from a folder, with nothing else (no
 * bridge, no sandbox, no policies, default settings and context).
 *
 * usage: bare_window <page folder> [--policy=on-demand|always|never]
 *                    [--sandbox] [--automation] [--report=FILE]
 *
 * The page is served from the folder under bare://page/ (module scripts
 * need a real origin). --automation lets WebKitWebDriver drive the window.
 * --report writes the page's navigation start and first contentful paint
 * (wall clock, JSON) to FILE once the page has loaded and painted: the same
 * script as the app's test build with VKCM_TEST_PAINT_REPORT. */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

#include "shell/first_paint_script.h"

/* Points into argv, like report_file, so neither is freed. main returns before creating the view
   when it stays NULL, so the scheme handler can rely on it. */
static const char *page_folder;
static const char *report_file;
static WebKitWebView *view;

static const char paint_script[] = VKCM_FIRST_PAINT_SCRIPT;

/* Receives what the paint script started by on_load_changed returned. The finish call hands over a
   reference to the value and jsc_value_to_string a new string, hence the unref and the frees. */
static void on_paint_read(GObject *source, GAsyncResult *result, gpointer unused) {
  JSCValue *value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, NULL);
  /* NULL means the script failed; no report is then written, and whoever waits for the file must
     allow for that. */
  if (!value) return;
  char *text = jsc_value_to_string(value);
  /* g_strconcat stops at its first NULL argument, so a NULL text is replaced by an empty string to
     keep the newline. */
  char *line = g_strconcat(text ? text : "", "\n", NULL);
  g_file_set_contents(report_file, line, -1, NULL);
  g_free(line);
  g_free(text);
  g_object_unref(value);
}

static void on_load_changed(WebKitWebView *web_view, WebKitLoadEvent event, gpointer unused) {
  if (event == WEBKIT_LOAD_FINISHED)
    webkit_web_view_call_async_javascript_function(web_view, paint_script, -1, NULL, NULL, NULL, NULL, on_paint_read,
                                                   NULL);
}

static const char *type_for(const char *path) {
  static const char *const types[][2] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},  {".woff2", "font/woff2"},   {".json", "application/json"},
  };
  /* The comparison covers the end of the path and is case-sensitive: "/app.json" does not match
     ".js" and goes on to ".json", while "/A.PNG" falls through to the generic type. */
  for (size_t i = 0; i < G_N_ELEMENTS(types); ++i)
    if (g_str_has_suffix(path, types[i][0])) return types[i][1];
  return "application/octet-stream";
}

static void on_page_scheme(WebKitURISchemeRequest *request, gpointer unused) {
  const char *path = webkit_uri_scheme_request_get_path(request);
  if (!path || !*path || strcmp(path, "/") == 0) path = "/index.html";
  /* A path with ".." anywhere in it is answered as not found, even a name like "a..b.js".
     Otherwise the parts are joined with a single separator: "dist" and "/index.html" give
     "dist/index.html". */
  char *file = strstr(path, "..") ? NULL : g_build_filename(page_folder, path, NULL);
  char *data = NULL;
  gsize size = 0;
  /* data stays NULL when the read fails, so the error branch has only the file name to free, and
     g_free accepts NULL there. */
  if (!file || !g_file_get_contents(file, &data, &size, NULL)) {
    GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_free(file);
    return;
  }
  /* The stream takes over data and frees it with g_free when it is finalised, so data must not be
     freed here. Only the local stream reference is dropped below. */
  GInputStream *stream = g_memory_input_stream_new_from_data(data, (gssize)size, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)size, type_for(path));
  g_object_unref(stream);
  g_free(file);
}

/* Hands the driver the window's existing view instead of opening another one. */
static WebKitWebView *on_create_view(WebKitAutomationSession *session, gpointer unused) { return view; }

static void on_automation_started(WebKitWebContext *context, WebKitAutomationSession *session, gpointer unused) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_view), NULL);
}

int main(int argc, char **argv) {
  /* GTK takes its own options out of argv here, so the loop below sees only the rest. */
  gtk_init(&argc, &argv);
  gboolean automation = FALSE, sandbox = FALSE;
  const char *policy = NULL;
  /* Unknown options are skipped without a message. The first plain argument becomes the folder and
     later ones are ignored, while a repeated --policy or --report keeps its last value. */
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--automation") == 0)
      automation = TRUE;
    else if (strcmp(argv[i], "--sandbox") == 0)
      sandbox = TRUE;
    else if (g_str_has_prefix(argv[i], "--report="))
      report_file = argv[i] + strlen("--report=");
    else if (g_str_has_prefix(argv[i], "--policy="))
      policy = argv[i] + strlen("--policy=");
    else if (argv[i][0] != '-' && !page_folder)
      page_folder = argv[i];
  }
  if (!page_folder) {
    g_printerr("usage: bare_window <page folder> [--policy=on-demand|always|never] [--sandbox] [--automation]"
               " [--report=FILE]\n");
    return 2;
  }

  WebKitWebContext *context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bare", on_page_scheme, NULL, NULL);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bare");
  /* The sandbox setting has to be made before the context starts a web process, so it comes ahead
     of the view. */
  if (sandbox) webkit_web_context_set_sandbox_enabled(context, TRUE);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), NULL);
  }

  /* Both properties can be set only during construction, which is why the view is made with
     g_object_new. */
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation",
                                      automation, NULL));
  if (policy) {
    /* Any value other than "always" or "never" ends up as on-demand. Without --policy the view's
       default setting is left alone. */
    WebKitHardwareAccelerationPolicy value = WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
    if (strcmp(policy, "always") == 0) value = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
    if (strcmp(policy, "never") == 0) value = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view), value);
  }

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 755, 755);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  /* When the page closes itself, the swapped handler destroys the window, whose "destroy" signal
     then ends gtk_main. */
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
  gtk_widget_show_all(window);
  /* Connected before the load begins, so the finished event cannot be missed. */
  if (report_file) g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  webkit_web_view_load_uri(view, "bare://page/index.html");
  gtk_main();
  return 0;
}
