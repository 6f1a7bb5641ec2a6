/*
 * Sorts one text from the page into a call, a window operation or a refusal. The id is scanned
 * from the front of the text first, then size and nesting are checked, and only then does the JSON
 * parser run, so an early refusal can still name its call. After parsing, the id comes from the
 * parsed object instead, and each field is type-checked before it is read.
 */
#include "lib/bridge_message.hpp"

#include <cmath>

namespace vkcm {

namespace {

using json = nlohmann::json;

BridgeRefusal refuse(std::optional<double> id, std::string why) {
  return BridgeRefusal{id, "invalid message from the page: " + std::move(why)};
}

std::string type_name_of(const json& v) { return v.type_name(); }

}  // namespace

// Tracks brackets without checking that they match; surplus closers are ignored and broken text is
// left to the parser. For [{"a":"]"}] the quoted bracket is skipped and the result is 2.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is passed over, so \" does not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        if (deepest > limit) return deepest;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

std::optional<double> leading_invoke_id(std::string_view text) {
  constexpr std::string_view kStart = "{\"kind\":\"invoke\",\"id\":";
  if (text.substr(0, kStart.size()) != kStart) return std::nullopt;
  text.remove_prefix(kStart.size());
  std::size_t end = 0;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  // The digits must be followed by a comma or a brace, so a number cut short or written as 1.5 or
  // 1e3 is not misread as a smaller id. Fifteen digits at most stay below 2^53, which a double
  // holds exactly.
  if (end == 0 || end > 15 || end >= text.size() || (text[end] != ',' && text[end] != '}')) return std::nullopt;
  double id = 0;
  for (std::size_t i = 0; i < end; ++i) id = id * 10 + (text[i] - '0');
  return id;
}

BridgeMessage read_bridge_message(std::string_view text) {
  try {
    const std::optional<double> early_id = leading_invoke_id(text);
    if (text.size() > kMaxBridgeMessageBytes)
      return refuse(early_id, "it is larger than 16 MiB (" + std::to_string(text.size()) + " bytes)");
    if (json_nesting_depth(text, kMaxBridgeNesting) > kMaxBridgeNesting)
      return refuse(early_id, "it is nested deeper than 256 levels");
    // With exceptions turned off, a syntax error yields a discarded value, tested next.
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded())
      return refuse(early_id, "it is not valid JSON text (a lone UTF-16 surrogate, or broken text)");
    if (!message.is_object()) return refuse(std::nullopt, "it is not an object");

    std::optional<double> id;
    // An id of another type counts as absent; only an invoke is refused for that.
    if (auto it = message.find("id"); it != message.end() && it->is_number() && std::isfinite(it->get<double>()))
      id = it->get<double>();
    auto kind_it = message.find("kind");
    if (kind_it == message.end() || !kind_it->is_string())
      return refuse(id, kind_it == message.end() ? "`kind` is missing"
                                                  : "`kind` must be a string, not " + type_name_of(*kind_it));
    const std::string kind = kind_it->get<std::string>();
    if (kind == "invoke") {
      if (!id) return refuse(std::nullopt, "`id` must be a number");
      auto command_it = message.find("command");
      if (command_it == message.end()) return refuse(id, "`command` is missing");
      if (!command_it->is_string())
        return refuse(id, "`command` must be a string, not " + type_name_of(*command_it));
      BridgeInvoke call;
      call.id = *id;
      call.command = command_it->get<std::string>();
      auto args = message.find("args");
      if (args == message.end()) {
        call.args = json::object();
      } else if (args->is_object()) {
        call.args = std::move(*args);
      } else {
        return refuse(id, "`args` must be an object, not " + type_name_of(*args));
      }
      return call;
    }
    if (kind == "window") {
      auto op_it = message.find("op");
      if (op_it == message.end() || !op_it->is_string())
        return refuse(id, op_it == message.end() ? "`op` is missing"
                                                  : "`op` must be a string, not " + type_name_of(*op_it));
      return BridgeWindowOp{op_it->get<std::string>()};
    }
    return refuse(id, "`kind` must be \"invoke\" or \"window\"");
  } catch (const std::exception& e) {
    // early_id is out of scope here, so the id is scanned again.
    return refuse(leading_invoke_id(text), std::string("it cannot be read (") + e.what() + ")");
  }
}

}  // namespace vkcm
