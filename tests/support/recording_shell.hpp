/*
 * Declares a shell double that connects the code under test with the test's assertions: overridden
 * calls append to lists or read scripted answers, and const getters hand the lists back. One mutex
 * guards the recorded and scripted state, and one condition variable lets a test block until
 * background work has emitted what it expects. Scripted answers have to be set before the call
 * they should affect.
 */
#pragma once
// A shell that records what the core asks of the desktop, for headless tests.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/shell.hpp"

namespace vkcm::test {

class RecordingShell : public Shell {
 public:
  struct Event {
    std::string name;
    Payload payload;
    // Taken from the steady clock, so differences between events are meaningful but the value is
    // not a time of day.
    std::chrono::steady_clock::time_point at;  // when it was emitted
  };
  struct Notification {
    std::string title, body;
  };

  explicit RecordingShell(std::filesystem::path data_dir = {}) : data_dir_(std::move(data_dir)) {}

  void emit(std::string_view event, const Payload& payload) override;
  Result<std::filesystem::path> data_dir() override;
  void relaunch() override;
  std::optional<std::string> pick_folder(const std::optional<std::string>& start_folder) override;
  Result<void> notify(const std::string& title, const std::string& body) override;
  void set_progress(std::optional<double> fraction) override;
  Result<void> open_uri(const std::string& uri) override;

  // What happened, copied under the lock.
  std::vector<Event> events() const;
  std::vector<Event> events_named(std::string_view name) const;
  std::vector<Notification> notifications() const;
  std::vector<std::string> opened() const;
  std::vector<std::optional<double>> progress() const;
  int relaunches() const;
  std::vector<std::optional<std::string>> picker_starts() const;

  // Scripted answers.
  void set_data_dir_error(std::string text);
  void set_picker_answer(std::optional<std::string> answer);
  void set_notify_error(std::string text);
  void set_open_error(std::string text);

  // Waits until an event satisfying pred was emitted (false on time-out).
  template <class Pred>
  bool wait_for_event(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // The scan starts at the first recorded event, so one emitted before this call also counts and
    // cannot be missed. pred runs with the mutex held: it must not call this shell's getters,
    // which would lock the same non-recursive mutex again.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_)
        if (pred(e)) return true;
      return false;
    });
  }

 private:
  // Mutable because the const getters have to lock it as well.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::filesystem::path data_dir_;
  // Empty means that the matching call succeeds.
  std::optional<std::string> data_dir_error_, notify_error_, open_error_;
  // Empty until set, so pick_folder returns no folder by default.
  std::optional<std::string> picker_answer_;
  std::vector<Event> events_;
  std::vector<Notification> notifications_;
  std::vector<std::string> opened_;
  std::vector<std::optional<double>> progress_;
  std::vector<std::optional<std::string>> picker_starts_;
  int relaunches_ = 0;
};

}  // namespace vkcm::test
