#pragma once
// Delivers the page's command messages to the command table on one thread
// of their own, in arrival order, so a slow synchronous command (a busy
// database) never freezes the window.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "lib/command_table.hpp"

namespace vkcm::gtkshell {

class CommandThread {
 public:
  explicit CommandThread(CommandTable& table);
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  void post(CommandMessage message);

 private:
  void loop();

  CommandTable& table_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<CommandMessage> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vkcm::gtkshell
