#pragma once
// Drives the command table as the page does: invoke by name with JSON
// arguments and wait for the one answer.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/app_context.hpp"
#include "lib/command_table.hpp"
#include "recording_shell.hpp"
#include "temp_dir.hpp"

namespace vkcm::test {

struct Answer {
  bool ok = false;
  nlohmann::json value;  // the answer, or the failure text as a JSON string
  int times_answered = 0;
  std::string error() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

class CommandHarness {
 public:
  // An app over a fresh data folder; `run_setup` runs the real setup step.
  explicit CommandHarness(bool run_setup = true);

  AppContext& app() { return *app_; }
  RecordingShell& shell() { return shell_; }
  CommandTable& table() { return *table_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path db_path() const { return data_dir_ / "vkcm.db"; }

  // Invokes and waits for the answer; a name not in the table gives the
  // bridge's "Command {} not found" failure.
  Answer call(const std::string& name, std::optional<nlohmann::json> args = nlohmann::json::object(),
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  TempDir temp_;
  std::filesystem::path data_dir_;
  RecordingShell shell_;
  std::unique_ptr<AppContext> app_;
  std::unique_ptr<CommandTable> table_;
};

}  // namespace vkcm::test
