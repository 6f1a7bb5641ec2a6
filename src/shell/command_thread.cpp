/*
 * Posted messages queue under a mutex, and one worker takes them out in turn and runs each with
 * the lock released, so posting never waits for a command.
 */
#include "shell/command_thread.hpp"

namespace vkcm::gtkshell {

// The thread starts last because thread_ is declared last; loop() needs the other members already
// built.
CommandThread::CommandThread(CommandTable& table) : table_(table), thread_([this] { loop(); }) {}

CommandThread::~CommandThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void CommandThread::post(CommandMessage message) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(message));
  }
  wake_.notify_one();
}

void CommandThread::loop() {
  for (;;) {
    CommandMessage message;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping wins over a non-empty queue: messages still waiting are dropped unanswered.
      if (stopping_) return;
      message = std::move(queue_.front());
      queue_.pop_front();
    }
    // Copied first, because the message is moved into invoke() and the not-found answer still
    // needs both.
    auto respond = message.respond;
    const std::string name = message.name;
    if (!table_.invoke(std::move(message)) && respond) respond(false, to_json_text(json(command_not_found(name))));
  }
}

}  // namespace vkcm::gtkshell
