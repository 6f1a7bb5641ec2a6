/*
 * Turns a named call with JSON arguments into a handler run and an answer in JSON text. The table
 * finds the handler by name and runs it on the calling thread or moves the call into a task; both
 * ways end in the same runner, which answers through the message's callback. Handlers read
 * arguments through a call object that refers to the message's fields without copying them. A
 * reader that meets bad input throws, and the runner turns that into the failure text.
 */
#include "lib/command_table.hpp"

#include "lib/json_integer.hpp"

#include <limits>
#include <stdexcept>

#include "lib/task_runtime.hpp"

namespace vkcm {

std::string json_type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "floating point";
    case json::value_t::object: return "map";
    case json::value_t::array: return "sequence";
    case json::value_t::binary: return "bytes";
    default: return "unknown";
  }
}

namespace {

std::string invalid_args(std::string_view key, const std::string& command, std::string_view description) {
  return "invalid args `" + std::string(key) + "` for command `" + command + "`: " + std::string(description);
}

}  // namespace

std::string json_type_mismatch(const json& found, std::string_view expected) {
  return "invalid type: " + json_type_name(found) + ", expected " + std::string(expected);
}

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

void CommandCall::arg_fail(std::string_view key, std::string_view description) {
  throw ArgumentError{invalid_args(key, name_, description)};
}

// Tells an absent key (null pointer) from a key whose value is JSON null (pointer to a null
// value). The optional readers take both as no value, while text() answers a null with "invalid
// type: null, expected a string".
const json* CommandCall::member(std::string_view key) {
  if (!args_)
    arg_fail(key, "command " + name_ + " expected a value for key " + std::string(key) +
                      " but the IPC call used a bytes payload");
  if (!args_->is_object()) arg_fail(key, json_type_mismatch(*args_, "a map of arguments"));
  auto it = args_->find(key);
  return it == args_->end() ? nullptr : &*it;
}

std::string CommandCall::text(std::string_view key) {
  const json* v = member(key);
  if (!v) arg_fail(key, "command " + name_ + " missing required key " + std::string(key));
  if (!v->is_string()) arg_fail(key, json_type_mismatch(*v, "a string"));
  return v->get<std::string>();
}

std::optional<std::string> CommandCall::opt_text(std::string_view key) {
  const json* v = member(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) arg_fail(key, json_type_mismatch(*v, "a string"));
  return v->get<std::string>();
}

std::int64_t CommandCall::i64(std::string_view key) {
  const json* v = member(key);
  if (!v) arg_fail(key, "command " + name_ + " missing required key " + std::string(key));
  const JsonInteger n = read_json_i64(*v);
  // Range is reported apart from type, since the type text for a number too large would read
  // "invalid type: integer, expected i64".
  if (n.problem == JsonIntegerProblem::OutOfRange) arg_fail(key, "invalid value: integer out of range, expected i64");
  if (n.problem == JsonIntegerProblem::NotInteger) arg_fail(key, json_type_mismatch(*v, "i64"));
  return n.value;
}

std::optional<bool> CommandCall::opt_flag(std::string_view key) {
  const json* v = member(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) arg_fail(key, json_type_mismatch(*v, "a boolean"));
  return v->get<bool>();
}

std::optional<double> CommandCall::opt_number(std::string_view key) {
  const json* v = member(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number()) arg_fail(key, json_type_mismatch(*v, "f64"));
  // Integers pass the check too and are converted, so 3 reads as 3.0; beyond 2^53 the result may
  // be rounded.
  return v->get<double>();
}

const json& CommandCall::record(std::string_view key) {
  const json* v = member(key);
  if (!v) arg_fail(key, "command " + name_ + " missing required key " + std::string(key));
  // Points into the message's arguments, so it must not be kept after the handler returns. A JSON
  // null counts as present and is handed on.
  return *v;
}

void CommandTable::add(CommandSpec spec) {
  // Copied first, because the spec has been moved from by the time the error text needs its name.
  std::string name = spec.name;
  if (!commands_.emplace(name, std::move(spec)).second)
    throw std::logic_error("command registered twice: " + name);
}

bool CommandTable::has(std::string_view name) const { return commands_.find(name) != commands_.end(); }

namespace {

// ArgumentError has no base class, so it needs its own catch ahead of the catch-all, which would
// lose its text. Error texts are encoded as JSON strings, so a failure is answered in JSON as
// well.
void run_command(AppContext& app, const CommandHandler& handler, CommandMessage& message) {
  bool ok = false;
  std::string text;
  try {
    CommandCall call(app, message.name, message.args, message.window);
    CommandResult result = handler(call);
    ok = result.ok();
    text = ok ? to_json_text(result.value()) : to_json_text(json(result.error()));
  } catch (const ArgumentError& e) {
    text = to_json_text(json(e.text));
  } catch (const std::exception& e) {
    text = to_json_text(json(std::string("command ") + message.name + " failed: " + e.what()));
  } catch (...) {
    text = to_json_text(json(std::string("command ") + message.name + " failed"));
  }
  // Stands outside the try block, so an exception from the callback cannot lead to a second
  // answer.
  if (message.respond) message.respond(ok, std::move(text));
}

}  // namespace

bool CommandTable::invoke(CommandMessage message) {
  auto it = commands_.find(message.name);
  if (it == commands_.end()) return false;
  const CommandSpec& spec = it->second;
  if (spec.mode == CommandMode::Sync) {
    run_command(app_, spec.handler, message);
  } else {
    // The task owns the message and a copy of the handler, because invoke() may return before it
    // runs. The context is held by reference and must outlive the task.
    auto task = [&app = app_, handler = spec.handler, message = std::move(message)]() mutable {
      run_command(app, handler, message);
    };
    if (spec.lane) spec.lane->spawn(std::move(task));
    else TaskRuntime::spawn(std::move(task));
  }
  return true;
}

}  // namespace vkcm
