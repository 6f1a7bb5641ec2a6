// The web process half of the bridge: hands the host's answers and events
// to the page as UTF-8 bytes. The host sends each one as a user message
// ("velmora.deliver": kind, event name, call id, success, the JSON text as
// bytes); the bytes land in one Uint8Array that the page's bridge decodes
// and parses once. A JavaScript string built from the text on the host's
// side would be converted and copied several times on its way here.
//
// A message this extension cannot hand on (no page of the app, no bridge
// yet) is left unhandled: the host then delivers it the other way.
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string_view>

// The application's GLib owners: a header of GLib alone, so this module,
// built without the application's library, shares it.
#include "lib/glib_handles.hpp"
#include "lib/quiet_heap_trim.hpp"

namespace {

using vkcm::GObjectPtr;
using vkcm::GVariantPtr;

constexpr std::string_view kMessageName = "velmora.deliver";
constexpr std::string_view kPagePrefix = "velmora-app://app/";

// The main frame of each page, as its window object is (re)made; a weak
// pointer, so a frame that goes away reads as none.
constexpr const char* kMainFrameKey = "velmora-main-frame";

// Hands back what bursts of deliveries leave freed in the heap.
vkcm::QuietHeapTrim heap_trim;

WebKitFrame* main_frame(WebKitWebPage* page) {
  auto* slot = static_cast<gpointer*>(g_object_get_data(G_OBJECT(page), kMainFrameKey));
  return slot ? static_cast<WebKitFrame*>(*slot) : nullptr;
}

void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  auto* slot = static_cast<gpointer*>(g_object_get_data(G_OBJECT(page), kMainFrameKey));
  if (!slot) {
    slot = g_new0(gpointer, 1);
    g_object_set_data_full(G_OBJECT(page), kMainFrameKey, slot, [](gpointer data) {
      auto* s = static_cast<gpointer*>(data);
      if (*s) g_object_remove_weak_pointer(G_OBJECT(*s), s);
      g_free(s);
    });
  }
  if (*slot == frame) return;
  if (*slot) g_object_remove_weak_pointer(G_OBJECT(*slot), slot);
  *slot = frame;
  g_object_add_weak_pointer(G_OBJECT(frame), slot);
}

bool deliver(WebKitWebPage* page, GVariant* parameters) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssdbay)"))) return false;
  WebKitFrame* frame = main_frame(page);
  const char* uri = frame ? webkit_frame_get_uri(frame) : nullptr;
  if (!uri || std::string_view(uri).rfind(kPagePrefix, 0) != 0) return false;
  GObjectPtr<JSCContext> context(webkit_frame_get_js_context(frame));
  if (!context) return false;
  GObjectPtr<JSCValue> function(jsc_context_get_value(context.get(), "__velmoraDeliver"));
  if (!function || !jsc_value_is_function(function.get())) return false;

  const char* kind = nullptr;
  const char* key = nullptr;
  double id = 0;
  gboolean ok = FALSE;
  GVariant* text_value = nullptr;
  g_variant_get(parameters, "(&s&sdb@ay)", &kind, &key, &id, &ok, &text_value);
  GVariantPtr text(text_value);
  gsize size = 0;
  const void* bytes = g_variant_get_fixed_array(text.get(), &size, 1);
  heap_trim.passed(size);

  GObjectPtr<JSCValue> array(jsc_value_new_typed_array(context.get(), JSC_TYPED_ARRAY_UINT8, size));
  gsize length = 0;
  void* target = jsc_value_typed_array_get_data(array.get(), &length);
  if (!target && size > 0) return false;
  if (size > 0) std::memcpy(target, bytes, size);

  const bool answer = std::string_view(kind) == "answer";
  GObjectPtr<JSCValue> key_value(answer ? jsc_value_new_number(context.get(), id)
                                        : jsc_value_new_string(context.get(), key));
  GObjectPtr<JSCValue> result(jsc_value_function_call(function.get(), G_TYPE_STRING, kind, JSC_TYPE_VALUE,
                                                      key_value.get(), G_TYPE_BOOLEAN, ok, JSC_TYPE_VALUE,
                                                      array.get(), G_TYPE_NONE));
  // The page's bridge catches its own failures; nothing is left pending here.
  jsc_context_clear_exception(context.get());
  return true;
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::string_view(webkit_user_message_get_name(message)) != kMessageName) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!parameters || !deliver(page, parameters)) return FALSE;
  // An empty reply tells the host the page has it.
  webkit_user_message_send_reply(message, webkit_user_message_new(kMessageName.data(), nullptr));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(&on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(&on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(&on_window_object_cleared), nullptr);
}
