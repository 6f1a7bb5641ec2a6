#pragma once
// Runs work on the GTK main thread from any thread.
#include <functional>

namespace vkcm::gtkshell {

// Queues fn to run on the main loop; returns at once.
void run_on_main(std::function<void()> fn);

}  // namespace vkcm::gtkshell
