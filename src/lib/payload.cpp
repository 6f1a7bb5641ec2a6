/*
 * Gives both forms of a payload, a JSON value or ready-made text, one way to be read.
 */
#include "lib/payload.hpp"

namespace vkcm {

const nlohmann::json& Payload::value() const {
  // Static, so the returned reference stays valid after the call.
  static const nlohmann::json null_value;
  return is_raw() ? null_value : std::get<0>(v_);
}

std::string Payload::text() const { return is_raw() ? std::get<1>(v_).text : to_json_text(std::get<0>(v_)); }

std::string to_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vkcm
