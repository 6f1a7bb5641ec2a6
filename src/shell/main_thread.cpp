/*
 * Hands a heap-held callable to GLib's default main context, which runs it once and then frees it.
 */
#include "shell/main_thread.hpp"

#include <glib.h>

#include <memory>

namespace vkcm::gtkshell {

void run_on_main(std::function<void()> fn) {
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  // A caller that already owns this context runs fn before this call returns.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned.release(), [](gpointer data) { std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data)); });
}

}  // namespace vkcm::gtkshell
