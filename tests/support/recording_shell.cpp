/*
 * Keeps the core's desktop requests in memory and answers them with values a test has set
 * beforehand, so no desktop is needed. The core may call from one thread while a test reads from
 * another, so each method here takes the same mutex and the getters return copies that later calls
 * cannot change. Scripted errors are checked before recording, so a failed notify or open_uri
 * leaves no entry. Only emit wakes a thread blocked in wait_for_event.
 */
#include "recording_shell.hpp"

namespace vkcm::test {

void RecordingShell::emit(std::string_view event, const Payload& payload) {
  {
    // The inner scope frees the mutex before notify_all, so a woken waiter can lock it at once.
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload, std::chrono::steady_clock::now()});
  }
  changed_.notify_all();
}

Result<std::filesystem::path> RecordingShell::data_dir() {
  std::lock_guard lock(mutex_);
  // A scripted error stays in force for later calls too, since the setter can replace the text but
  // not remove it.
  if (data_dir_error_) return fail(*data_dir_error_);
  return data_dir_;
}

void RecordingShell::relaunch() {
  std::lock_guard lock(mutex_);
  ++relaunches_;
}

std::optional<std::string> RecordingShell::pick_folder(const std::optional<std::string>& start_folder) {
  std::lock_guard lock(mutex_);
  // The start folder is kept even when it is empty, so the number of entries equals the number of
  // times the picker was opened.
  picker_starts_.push_back(start_folder);
  return picker_answer_;
}

Result<void> RecordingShell::notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  if (notify_error_) return fail(*notify_error_);
  notifications_.push_back({title, body});
  return ok();
}

void RecordingShell::set_progress(std::optional<double> fraction) {
  std::lock_guard lock(mutex_);
  // An empty fraction is stored as an entry of its own, in order with the numbers.
  progress_.push_back(fraction);
}

Result<void> RecordingShell::open_uri(const std::string& uri) {
  std::lock_guard lock(mutex_);
  if (open_error_) return fail(*open_error_);
  opened_.push_back(uri);
  return ok();
}

std::vector<RecordingShell::Event> RecordingShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordingShell::Event> RecordingShell::events_named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  // Matches keep the order in which they were emitted; an unknown name gives an empty list.
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

std::vector<RecordingShell::Notification> RecordingShell::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}
std::vector<std::string> RecordingShell::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}
std::vector<std::optional<double>> RecordingShell::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}
int RecordingShell::relaunches() const {
  std::lock_guard lock(mutex_);
  return relaunches_;
}
std::vector<std::optional<std::string>> RecordingShell::picker_starts() const {
  std::lock_guard lock(mutex_);
  return picker_starts_;
}
void RecordingShell::set_data_dir_error(std::string text) {
  std::lock_guard lock(mutex_);
  data_dir_error_ = std::move(text);
}
void RecordingShell::set_picker_answer(std::optional<std::string> answer) {
  std::lock_guard lock(mutex_);
  picker_answer_ = std::move(answer);
}
void RecordingShell::set_notify_error(std::string text) {
  std::lock_guard lock(mutex_);
  notify_error_ = std::move(text);
}
void RecordingShell::set_open_error(std::string text) {
  std::lock_guard lock(mutex_);
  open_error_ = std::move(text);
}

}  // namespace vkcm::test
