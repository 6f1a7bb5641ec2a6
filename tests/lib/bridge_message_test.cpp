// Whatever the page posts, reading it never throws and never recurses over
// its nesting; a refused call is answered when its id can be found.
#include <gtest/gtest.h>

#include <string>

#include "lib/bridge_message.hpp"

using namespace vkcm;

namespace {

// Builds balanced brackets, so the result is valid JSON of exactly that depth: nested(3) is
// `[[[]]]`. A message holding it is well formed, and a refusal has to come from the depth limit.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

// A refusal must name its reason and carry the id when one can be recovered, even from text that
// does not parse: the lone surrogate rows are not valid JSON, yet calls 13 and 14 still get their
// answer. An id of the wrong type, such as "7", counts as none.
TEST(BridgeMessage, MalformedShapesAreRefusedWithTheirId) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<double> id;  // the call answered; none: nothing to answer
    std::string error_part;
  };
  // The message object and `args` are levels 1 and 2, so nested(255) reaches 257, one over the
  // limit. The million-level row is about 2 MB of text, well under 16 MiB, so its depth is what
  // refuses it. In the last row the string alone is 16 MiB, and the envelope around it tips the
  // text over.
  const std::vector<Case> cases = {
      {"not JSON", "{oops", std::nullopt, "not valid JSON"},
      {"not an object", "[1,2]", std::nullopt, "not an object"},
      {"kind a number", R"({"kind":5,"id":3,"command":"x"})", 3, "`kind` must be a string, not number"},
      {"kind missing", R"({"id":4,"command":"x"})", 4, "`kind` is missing"},
      {"kind unknown", R"({"kind":"boom","id":5})", 5, "`kind` must be \"invoke\" or \"window\""},
      {"id not a number", R"({"kind":"invoke","id":"7","command":"x"})", std::nullopt, "`id` must be a number"},
      {"command missing", R"({"kind":"invoke","id":8,"args":{}})", 8, "`command` is missing"},
      {"cmd in place of command", R"({"kind":"invoke","id":18,"cmd":"greet"})", 18, "`command` is missing"},
      {"command an object", R"({"kind":"invoke","id":9,"command":{"a":1}})", 9, "`command` must be a string, not object"},
      {"args an array", R"({"kind":"invoke","id":10,"command":"x","args":[1]})", 10, "`args` must be an object, not array"},
      {"args null", R"({"kind":"invoke","id":11,"command":"x","args":null})", 11, "`args` must be an object, not null"},
      {"args a string", R"({"kind":"invoke","id":12,"command":"x","args":"a"})", 12, "`args` must be an object, not string"},
      {"op a number", R"({"kind":"window","op":1})", std::nullopt, "`op` must be a string, not number"},
      {"op missing", R"({"kind":"window"})", std::nullopt, "`op` is missing"},
      {"a lone surrogate", R"({"kind":"invoke","id":13,"command":"log_message","args":{"message":"\ud800"}})", 13,
       "not valid JSON"},
      {"a lone low surrogate", R"({"kind":"invoke","id":14,"command":"x","args":{"\udc00":1}})", 14, "not valid JSON"},
      {"nested 257 levels", R"({"kind":"invoke","id":15,"command":"x","args":{"a":)" + nested(255) + "}}", 15,
       "nested deeper than 256 levels"},
      {"nested a million levels", R"({"kind":"invoke","id":16,"command":"x","args":{"a":)" + nested(1000000) + "}}",
       16, "nested deeper than 256 levels"},
      {"larger than 16 MiB",
       R"({"kind":"invoke","id":17,"command":"x","args":{"a":")" + std::string(16u << 20, 'x') + "\"}}", 17,
       "larger than 16 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BridgeMessage m = read_bridge_message(c.text);
    // get_if gives null when the message was accepted; the assertion below then ends the test
    // before `refusal` is read.
    auto* refusal = std::get_if<BridgeRefusal>(&m);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->id, c.id);
    EXPECT_EQ(refusal->error.rfind("invalid message from the page: ", 0), 0u) << refusal->error;
    EXPECT_NE(refusal->error.find(c.error_part), std::string::npos) << refusal->error;
  }
}

TEST(BridgeMessage, GoodMessagesWithinTheLimits) {
  // 256 levels in all: the message object, args, and 254 arrays.
  auto deep = read_bridge_message(R"({"kind":"invoke","id":1,"command":"x","args":{"a":)" + nested(254) + "}}");
  auto* call = std::get_if<BridgeInvoke>(&deep);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->id, 1);
  EXPECT_EQ(call->command, "x");
  EXPECT_TRUE(call->args.is_object());

  // Leaving out `args` is allowed and reads as an empty object, whereas an explicit null is
  // refused in the cases above.
  auto bare = read_bridge_message(R"({"kind":"invoke","id":2,"command":"userdata_dir"})");
  ASSERT_TRUE(std::holds_alternative<BridgeInvoke>(bare));
  EXPECT_EQ(std::get<BridgeInvoke>(bare).command, "userdata_dir");
  EXPECT_EQ(std::get<BridgeInvoke>(bare).args, nlohmann::json::object());

  auto strings = read_bridge_message(R"({"kind":"invoke","id":3,"command":"x","args":{"s":"[[[{{{\"]]"}})");
  ASSERT_TRUE(std::holds_alternative<BridgeInvoke>(strings));  // brackets in strings do not count
  EXPECT_EQ(std::get<BridgeInvoke>(strings).args["s"], "[[[{{{\"]]");

  auto window = read_bridge_message(R"({"kind":"window","op":"drag"})");
  ASSERT_TRUE(std::holds_alternative<BridgeWindowOp>(window));
  EXPECT_EQ(std::get<BridgeWindowOp>(window).op, "drag");
}

TEST(BridgeMessage, NestingDepthAndLeadingId) {
  EXPECT_EQ(json_nesting_depth("", 256), 0u);
  // The object, the array and the inner object make 3; the brackets inside the string add nothing.
  EXPECT_EQ(json_nesting_depth(R"({"a":[1,{"b":"]]]]"}]})", 256), 3u);
  // The escaped quote does not end the string, so the three brackets after it are still text and
  // the depth stays 1.
  EXPECT_EQ(json_nesting_depth(R"(["\"[[["])", 256), 1u);
  EXPECT_EQ(json_nesting_depth(nested(300), 256), 257u);  // stops counting above the limit

  // The id is found in the raw text although the closing brace is missing. An id broken by another
  // character, as in `4x2`, gives nothing, and so does a message in which `id` comes before
  // `kind`.
  EXPECT_EQ(leading_invoke_id(R"({"kind":"invoke","id":42,"command":"x")"), 42);
  EXPECT_EQ(leading_invoke_id(R"({"kind":"invoke","id":42})"), 42);
  EXPECT_EQ(leading_invoke_id(R"({"kind":"invoke","id":4x2,)"), std::nullopt);
  EXPECT_EQ(leading_invoke_id(R"({"id":42,"kind":"invoke")"), std::nullopt);
  EXPECT_EQ(leading_invoke_id(R"({"kind":"invoke","id":)"), std::nullopt);
}
