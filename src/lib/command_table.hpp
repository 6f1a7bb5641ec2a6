#pragma once
// The command table: dispatch of the page's named commands, reading of their
// arguments by key and kind, and answering each call exactly once.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/app_context.hpp"
#include "lib/payload.hpp"
#include "lib/result.hpp"

namespace vkcm {

using json = nlohmann::json;

// One call from the page. `respond` is called exactly once with the success
// flag and the answer as JSON text.
struct CommandMessage {
  std::string name;
  std::optional<json> args;  // none: the call carried a raw byte body
  std::string window = "main";
  std::function<void(bool ok, std::string json_text)> respond;
};

// Thrown by the argument readers; caught by the dispatcher on the same
// thread and answered as the call's failure. Never escapes a command.
struct ArgumentError {
  std::string text;
};

class CommandCall {
 public:
  CommandCall(AppContext& app, const std::string& name, const std::optional<json>& args,
              const std::string& window)
      : app_(app), name_(name), args_(args), window_(window) {}

  AppContext& app() { return app_; }
  Shell& shell() { return app_.shell; }
  const std::string& name() const { return name_; }
  const std::string& window() const { return window_; }

  // Argument kinds. Each throws ArgumentError with the call's failure text.
  std::string text(std::string_view key);
  std::optional<std::string> opt_text(std::string_view key);
  std::int64_t i64(std::string_view key);
  std::optional<bool> opt_flag(std::string_view key);
  std::optional<double> opt_number(std::string_view key);
  // A record's raw member, for the record's own reader (missing: failure).
  const json& record(std::string_view key);
  // Fails the call for `key` with a reader's description.
  [[noreturn]] void arg_fail(std::string_view key, std::string_view description);

  // A shared state by type; `param` names it in the failure text.
  template <class T>
  std::shared_ptr<T> state(std::string_view param) {
    auto s = app_.states.find<T>();
    if (!s) throw ArgumentError{"state `" + std::string(param) + "` of command `" + name_ + "` is not registered"};
    return s;
  }

 private:
  const json* member(std::string_view key);  // null when absent; throws for a bytes payload

  AppContext& app_;
  const std::string& name_;
  const std::optional<json>& args_;
  const std::string& window_;
};

// A JSON value's type in words ("string", "integer", "map", …).
std::string json_type_name(const json& value);

// The description a JSON type mismatch gives: what was found (its type,
// never its value) and what was expected.
std::string json_type_mismatch(const json& found, std::string_view expected);

using CommandResult = Result<Payload>;
using CommandHandler = std::function<CommandResult(CommandCall&)>;

enum class CommandMode { Sync, Task };

class TaskLane;

struct CommandSpec {
  std::string name;
  CommandMode mode;
  CommandHandler handler;
  // A task command with a lane runs on the lane's few threads; without one
  // each call gets a thread of its own.
  std::shared_ptr<TaskLane> lane = nullptr;
};

class CommandTable {
 public:
  explicit CommandTable(AppContext& app) : app_(app) {}

  void add(CommandSpec spec);
  bool has(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }

  // Answers true when the name is a command (the call is then answered by
  // the command, now or from its task) and false otherwise; the caller then
  // answers "Command {} not found".
  bool invoke(CommandMessage message);

 private:
  AppContext& app_;
  std::map<std::string, CommandSpec, std::less<>> commands_;
};

// The text the bridge answers for a name that is not in the table.
std::string command_not_found(std::string_view name);

}  // namespace vkcm
