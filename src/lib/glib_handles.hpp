#pragma once
// Owned GLib values: text from g_malloc, errors, object references,
// variants.
#include <memory>

#include <glib-object.h>

namespace vkcm {

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectDeleter {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct GVariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};

using GText = std::unique_ptr<gchar, GFreeDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;
// A variant reference that is owned (a full or a sunk floating one).
using GVariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;

}  // namespace vkcm
