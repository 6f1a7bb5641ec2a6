/*
 * Checks how a command table matches names, reads arguments and delivers answers. Most tests go
 * through ProbeTable, whose commands count how often a body got past its argument reads; its
 * `call` wraps the arguments in a message, invokes it, waits for the task runtime to fall idle and
 * hands back the answers collected. Two tests use CommandHarness instead, to reach `greet` and
 * `read_eula`.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "command_harness.hpp"
#include "lib/command_table.hpp"
#include "lib/task_runtime.hpp"
#include "recording_shell.hpp"

using namespace vkcm;
using vkcm::test::Answer;
using vkcm::test::CommandHarness;

namespace {

// A table with probe commands covering each argument kind.
struct ProbeTable {
  // Declaration order matters: `app` is built from `shell` and `table` from `app`, so each has to
  // exist before the next. The commands capture `this`, so the object must stay where it was
  // built.
  test::RecordingShell shell;
  AppContext app{AppConfig::built_in(), shell};
  CommandTable table{app};
  std::atomic<int> ran{0};

  ProbeTable() {
    table.add({"probe_i64", CommandMode::Sync, [this](CommandCall& c) -> CommandResult {
                 auto a = c.i64("first");
                 auto b = c.i64("second");
                 // Reached once both reads have succeeded, so a failed argument leaves the count
                 // at 0.
                 ++ran;
                 return json::array({a, b});
               }});
    table.add({"probe_optional", CommandMode::Sync, [this](CommandCall& c) -> CommandResult {
                 auto t = c.opt_text("text");
                 auto f = c.opt_flag("flag");
                 auto n = c.opt_number("number");
                 ++ran;
                 // The optional itself is tested, not its value, so a given false stays false
                 // while an absent flag becomes null.
                 return json{{"text", t ? json(*t) : json()}, {"flag", f ? json(*f) : json()},
                             {"number", n ? json(*n) : json()}};
               }});
    table.add({"probe_task", CommandMode::Task, [this](CommandCall& c) -> CommandResult {
                 auto v = c.i64("prodNum");
                 ++ran;
                 return json(v);
               }});
  }

  // Returns an empty list when the table does not take the message, and otherwise the answers that
  // arrived. A Task command may answer from another thread, hence the mutex and the condition
  // variable.
  std::vector<Answer> call(const std::string& name, std::optional<json> args) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Answer> answers;
    CommandMessage msg{name, std::move(args), "main", [&](bool ok, std::string text) {
                         std::lock_guard lock(m);
                         answers.push_back({ok, json::parse(text), 1});
                         cv.notify_all();
                       }};
    if (!table.invoke(std::move(msg))) return {};
    TaskRuntime::wait_idle();
    std::unique_lock lock(m);
    // The predicate is checked before sleeping, so an answer already delivered returns at once.
    // After 60 seconds without one the list comes back empty, which a caller's size check reports.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return !answers.empty(); });
    return answers;
  }
};

}  // namespace

TEST(CommandTable, NamesMatchExactly) {
  CommandHarness h;
  for (const char* name : {"Greet", "greet ", " greet", "gree", "greetx", "GREET"}) {
    Answer a = h.call(name, json{{"name", "x"}});
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.error(), std::string("Command ") + name + " not found");
  }
  EXPECT_EQ(h.call("greet", json{{"name", "Ada"}}).value, "Hello, Ada! You've been greeted from C++!");
}

TEST(CommandTable, IntegerArgumentsAreStrict) {
  struct Case {
    const char* args;
    bool ok;
    const char* error_part;
  };
  // Both ends of the 64-bit range pass; 9223372036854775808 is one too many and must be refused,
  // not wrapped to a negative. Numbers written as 3.0 or 1e3 parse as floating point and are
  // refused although their value is whole.
  const Case cases[] = {
      {R"({"first": -5, "second": 9223372036854775807})", true, ""},
      {R"({"first": -9223372036854775808, "second": 0})", true, ""},
      {R"({"first": 9223372036854775808, "second": 0})", false, "integer out of range"},
      {R"({"first": 1.5, "second": 0})", false, "invalid type: floating point, expected i64"},
      {R"({"first": 3.0, "second": 0})", false, "invalid type: floating point, expected i64"},
      {R"({"first": 1e3, "second": 0})", false, "floating point"},
      {R"({"first": true, "second": 0})", false, "invalid type: boolean, expected i64"},
      {R"({"first": null, "second": 0})", false, "invalid type: null, expected i64"},
      {R"({"first": "42", "second": 0})", false, "invalid type: string, expected i64"},
      {R"({"first": 1})", false, "command probe_i64 missing required key second"},
      {R"({"first": 1, "second": 2, "extra": "ignored"})", true, ""},
      {R"([1, 2])", false, "invalid type: sequence"},
      {R"("text")", false, "invalid type: string"},
  };
  for (const auto& c : cases) {
    // A new table for each case, so that `ran` starts from 0.
    ProbeTable p;
    auto answers = p.call("probe_i64", json::parse(c.args));
    ASSERT_EQ(answers.size(), 1u) << c.args;
    EXPECT_EQ(answers[0].ok, c.ok) << c.args;
    if (!c.ok) {
      std::string text = answers[0].value.get<std::string>();
      EXPECT_EQ(text.rfind("invalid args `", 0), 0u) << text;
      EXPECT_NE(text.find("for command `probe_i64`: "), std::string::npos) << text;
      EXPECT_NE(text.find(c.error_part), std::string::npos) << text;
      EXPECT_EQ(p.ran, 0);
    }
  }
}

TEST(CommandTable, FailureNamesTheKeyNeverTheValue) {
  ProbeTable p;
  auto answers = p.call("probe_i64", json{{"first", "hunter2-secret"}, {"second", 1}});
  ASSERT_EQ(answers.size(), 1u);
  std::string text = answers[0].value.get<std::string>();
  EXPECT_EQ(text, "invalid args `first` for command `probe_i64`: invalid type: string, expected i64");
}

TEST(CommandTable, BytesPayloadCannotSupplyKeys) {
  ProbeTable p;
  // Passing no arguments stands for a bytes payload. The failure on `first` ends the command, so
  // `second` is not mentioned in the answer.
  auto answers = p.call("probe_i64", std::nullopt);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value,
            "invalid args `first` for command `probe_i64`: command probe_i64 expected a value for key first but "
            "the IPC call used a bytes payload");
}

TEST(CommandTable, OptionalsTreatNullAsAbsent) {
  ProbeTable p;
  auto a = p.call("probe_optional", json{{"text", nullptr}});
  ASSERT_EQ(a.size(), 1u);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(a[0].value, (json{{"text", nullptr}, {"flag", nullptr}, {"number", nullptr}}));
  a = p.call("probe_optional", json{{"text", "t"}, {"flag", false}, {"number", 0.25}});
  EXPECT_EQ(a[0].value, (json{{"text", "t"}, {"flag", false}, {"number", 0.25}}));
  a = p.call("probe_optional", json{{"flag", "true"}});
  EXPECT_EQ(a[0].value, "invalid args `flag` for command `probe_optional`: invalid type: string, expected a boolean");
}

TEST(CommandTable, TaskArgumentFailureArrivesAsItsAnswer) {
  ProbeTable p;
  // The message is accepted although its key is missing: had invoke returned false, the list would
  // be empty and the size check below would fail.
  auto a = p.call("probe_task", json::object());
  ASSERT_EQ(a.size(), 1u);
  EXPECT_FALSE(a[0].ok);
  EXPECT_EQ(a[0].value, "invalid args `prodNum` for command `probe_task`: command probe_task missing required key prodNum");
  a = p.call("probe_task", json{{"prodNum", 7}});
  EXPECT_TRUE(a[0].ok);
  EXPECT_EQ(a[0].value, 7);
}

TEST(CommandTable, AnswersWithInvalidUtf8AreReplacedNotThrown) {
  ProbeTable p;
  p.table.add({"probe_bad_utf8", CommandMode::Sync,
               [](CommandCall&) -> CommandResult { return json(std::string("ok\xff\xfe")); }});
  // Each of the two invalid bytes turns into its own U+FFFD, which is EF BF BD in UTF-8. Without
  // the replacement, json::parse in `call` would reject the answer.
  auto a = p.call("probe_bad_utf8", json::object());
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].value, "ok\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(CommandTable, ReadEulaIsStable) {
  CommandHarness h;
  Answer first = h.call("read_eula");
  ASSERT_TRUE(first.ok);
  EXPECT_NE(first.value.get<std::string>().find("Velmora Manager"), std::string::npos);
  EXPECT_EQ(h.call("read_eula", json{{"ignored", 1}}).value, first.value);
}
