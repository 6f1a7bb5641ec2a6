/*
 * Builds an application with its registered commands and turns their callback replies into a
 * blocking call. The callback fills a shared Answer under a mutex and wakes the caller, which
 * returns a copy or throws when the timeout passes.
 */
#include "command_harness.hpp"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "app/startup.hpp"

namespace vkcm::test {

CommandHarness::CommandHarness(bool run_setup) : data_dir_(temp_.path() / "data" / "com.velmora.test"), shell_(data_dir_) {
  AppConfig config = AppConfig::built_in();
  app_ = std::make_unique<AppContext>(config, shell_);
  table_ = std::make_unique<CommandTable>(*app_);
  register_all_commands(*table_);
  if (run_setup) {
    auto r = setup(*app_);
    if (!r) throw std::runtime_error("setup failed: " + r.error());
  }
}

Answer CommandHarness::call(const std::string& name, std::optional<nlohmann::json> args,
                            std::chrono::milliseconds timeout) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    Answer answer;
  };
  // The callback shares ownership, since it may still run after a timeout has unwound this frame.
  auto shared = std::make_shared<Shared>();
  CommandMessage message;
  message.name = name;
  message.args = std::move(args);
  message.respond = [shared](bool ok, std::string text) {
    std::lock_guard lock(shared->m);
    shared->answer.ok = ok;
    shared->answer.value = nlohmann::json::parse(text);
    ++shared->answer.times_answered;
    shared->cv.notify_all();
  };
  if (!table_->invoke(std::move(message))) {
    Answer a;
    a.value = command_not_found(name);
    a.times_answered = 1;
    return a;
  }
  std::unique_lock lock(shared->m);
  // The predicate also catches a reply given during invoke, before the wait began, whose
  // notification would otherwise be missed.
  if (!shared->cv.wait_for(lock, timeout, [&] { return shared->answer.times_answered > 0; }))
    throw std::runtime_error("no answer from " + name);
  return shared->answer;
}

}  // namespace vkcm::test
