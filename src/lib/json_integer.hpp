#pragma once
// Reading a JSON number as a signed 64-bit integer, the one way every
// reader of the program does it; each reader words its own failure.
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

namespace vkcm {

enum class JsonIntegerProblem { None, OutOfRange, NotInteger };

struct JsonInteger {
  std::int64_t value = 0;
  JsonIntegerProblem problem = JsonIntegerProblem::None;
};

// nlohmann counts an unsigned number as an integer too: it is checked
// first, and one above the signed range is OutOfRange. Floating-point
// numbers and every other type are NotInteger.
inline JsonInteger read_json_i64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return {0, JsonIntegerProblem::OutOfRange};
    return {static_cast<std::int64_t>(u), JsonIntegerProblem::None};
  }
  if (v.is_number_integer()) return {v.get<std::int64_t>(), JsonIntegerProblem::None};
  return {0, JsonIntegerProblem::NotInteger};
}

}  // namespace vkcm
