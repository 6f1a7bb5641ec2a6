#pragma once
// Reading one message that the page posts through the bridge. Whatever the
// page sends, reading never throws and never recurses over the message's
// nesting: a message that cannot be read is refused with a clear text, and
// answered when its call id can be found.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace vkcm {

// Limits on what the page may send.
inline constexpr std::size_t kMaxBridgeMessageBytes = 16u * 1024u * 1024u;
inline constexpr std::size_t kMaxBridgeNesting = 256;

struct BridgeInvoke {
  double id = 0;
  std::string command;
  nlohmann::json args;  // always an object
};

struct BridgeWindowOp {
  std::string op;
};

// A message that is refused; `id` is the call to answer, when known.
struct BridgeRefusal {
  std::optional<double> id;
  std::string error;
};

using BridgeMessage = std::variant<BridgeInvoke, BridgeWindowOp, BridgeRefusal>;

// The deepest nesting of arrays and objects in JSON text (strings skipped),
// counted without recursion; stops counting above `limit`.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit);

// The call id of a message as the bridge writes it, read from its start
// ({"kind":"invoke","id":N,...}) without parsing the rest: the id of a
// message that cannot be parsed as a whole.
std::optional<double> leading_invoke_id(std::string_view text);

BridgeMessage read_bridge_message(std::string_view text);

}  // namespace vkcm
