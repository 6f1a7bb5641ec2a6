#pragma once
// What a command answers or an event carries: a JSON value, or text already
// written as JSON (row lists and records whose key order is part of their
// form), passed to the page unchanged.
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace vkcm {

class Payload {
 public:
  Payload(nlohmann::json value) : v_(std::move(value)) {}  // NOLINT: a JSON value is an answer
  static Payload raw(std::string json_text) {
    Payload a{nullptr};
    a.v_ = RawText{std::move(json_text)};
    return a;
  }

  bool is_raw() const { return v_.index() == 1; }
  // The value of a JSON answer (null for a raw one).
  const nlohmann::json& value() const;
  // The answer as the page receives it.
  std::string text() const;

 private:
  struct RawText {
    std::string text;
  };
  std::variant<nlohmann::json, RawText> v_;
};

// An answer already written as JSON text.
inline Payload raw_json_answer(std::string json_text) { return Payload::raw(std::move(json_text)); }

// Serialises a value; invalid UTF-8 becomes U+FFFD instead of throwing.
std::string to_json_text(const nlohmann::json& value);
inline std::string to_json_text(const Payload& answer) { return answer.text(); }

}  // namespace vkcm
