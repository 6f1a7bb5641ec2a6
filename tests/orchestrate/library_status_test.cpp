// Library states, their transitions (stored, then emitted), display
// messages and the JSON forms of the status and the outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "../download/download_fixture.hpp"
#include "db/database.hpp"
#include "orchestrate/library_status.hpp"
#include "recording_shell.hpp"

namespace vkcm::test {
namespace {

using S = LibraryState;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks all 36 pairs. The 10 in the table and the 6 that stay in the same state are legal, so the
// other 20 must be refused. A new state has to be added both to the list and to the table.
TEST(LibraryStateTest, LegalTransitionsAreExactlyTheTable) {
  const S all[] = {S::None, S::Downloading, S::Verifying, S::Extracting, S::Installed, S::Failed};
  const std::set<std::pair<S, S>> legal = {
      {S::None, S::Downloading},       {S::None, S::Failed},       {S::Downloading, S::Verifying},
      {S::Downloading, S::Failed},     {S::Verifying, S::Extracting}, {S::Verifying, S::Failed},
      {S::Extracting, S::Installed},   {S::Extracting, S::Failed}, {S::Installed, S::Downloading},
      {S::Failed, S::Downloading},
  };
  for (S from : all)
    for (S to : all)
      EXPECT_EQ(is_legal_transition(from, to), from == to || legal.count({from, to}) > 0)
          << library_state_text(from) << " -> " << library_state_text(to);
}

// The error text replaces the message in the Failed state alone. Resuming an extraction changes
// the text of both Downloading and Extracting, since such a run passes through the first on its
// way, while resuming a download changes that of Downloading only.
TEST(LibraryStateTest, DisplayMessages) {
  struct Case {
    S state;
    ResumeKind kind;
    std::optional<std::string> error;
    std::string message;
  } cases[] = {
      {S::None, ResumeKind::None, {}, ""},
      {S::Downloading, ResumeKind::None, {}, "downloading..."},
      {S::Verifying, ResumeKind::None, {}, "verifying..."},
      {S::Extracting, ResumeKind::None, {}, "extracting..."},
      {S::Installed, ResumeKind::None, {}, "installed"},
      {S::Failed, ResumeKind::None, {}, "failed"},
      {S::Failed, ResumeKind::Download, std::string("gave up after 2 retries"), "gave up after 2 retries"},
      {S::Downloading, ResumeKind::Extraction, {}, "resuming extraction..."},
      {S::Extracting, ResumeKind::Extraction, {}, "resuming extraction..."},
      {S::Verifying, ResumeKind::Extraction, {}, "verifying..."},
      {S::Downloading, ResumeKind::Download, {}, "resuming download..."},
      {S::Extracting, ResumeKind::Download, {}, "extracting..."},
      {S::Downloading, ResumeKind::None, std::string("ignored unless failed"), "downloading..."},
  };
  for (const auto& c : cases) {
    LibraryStateTracker t;
    t.state = c.state;
    t.resume_kind = c.kind;
    t.error_text = c.error;
    EXPECT_EQ(display_message(t), c.message) << library_state_text(c.state);
  }
}

// Compares whole strings because parsed JSON would hide a change in key order. The last counter is
// the largest unsigned 64-bit value, which would come out as -1 if it went through a signed type,
// and the negative product number has to keep its sign.
TEST(LibraryStateTest, JsonFormsKeepKeyOrderAndSigns) {
  LibraryStatus s{-42, "DOWNLOADING", "downloading...", {1, 2, 3, 18446744073709551615ull}};
  EXPECT_EQ(library_status_json(s),
            "{\"prodNum\":-42,\"status\":\"DOWNLOADING\",\"displayMessage\":\"downloading...\",\"counters\":"
            "{\"downloaded\":1,\"size\":2,\"extractedSize\":3,\"uncompressedSize\":18446744073709551615}}");
  EXPECT_EQ(library_status_json(queued_status(7)),
            "{\"prodNum\":7,\"status\":\"\",\"displayMessage\":\"\",\"counters\":{\"downloaded\":0,\"size\":0,"
            "\"extractedSize\":0,\"uncompressedSize\":0}}");
  EXPECT_EQ(library_outcome_json(queued_outcome(7)),
            "{\"prodNum\":7,\"status\":\"\",\"displayMessage\":\"\",\"paused\":false,\"installed\":false,"
            "\"installLocation\":null,\"counters\":{\"downloaded\":0,\"size\":0,\"extractedSize\":0,"
            "\"uncompressedSize\":0}}");

  LibraryStateTracker t;
  t.prod_num = 9;
  t.state = S::Installed;
  t.counters = {5, 5, 8, 8};
  auto done = installed_outcome(t, std::string("/Libraries/Strings"));
  EXPECT_TRUE(done.installed);
  EXPECT_FALSE(done.paused);
  EXPECT_THAT(library_outcome_json(done), HasSubstr("\"installLocation\":\"/Libraries/Strings\""));
  // The tracker is still in the Installed state here, so a paused outcome must drop both the
  // installed mark and the location by itself.
  auto paused = paused_outcome(t);
  EXPECT_TRUE(paused.paused);
  EXPECT_FALSE(paused.installed);
  EXPECT_FALSE(paused.install_location.has_value());
  // The installed mark follows the tracker's state and not the function called: the same call with
  // Extracting gives false even though a location is passed.
  t.state = S::Extracting;
  EXPECT_FALSE(installed_outcome(t, std::string("/x")).installed);
}

// Holds what one run would carry: a connection, a tracker and the state used for checking. Setup
// and checks go through the file path with sql_exec and sql_text, apart from the connection under
// test, so they see what was really stored.
class TransitionTest : public ::testing::Test {
 protected:
  TransitionTest() {
    // The row must exist beforehand with no state, as the tests read it back to see whether a
    // transition was written.
    sql_exec(db_, "INSERT INTO libraries (prod_num, download_state) VALUES (-5, NULL)");
    tracker_.shell = &shell_;
    tracker_.prod_num = -5;
    tracker_.counters.size = 100;
  }
  std::string stored() { return sql_text(db_, "SELECT download_state FROM libraries WHERE prod_num = -5"); }
  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    for (auto& e : shell_.events_named(kLibraryStatusEvent)) out.push_back(payload_json(e.payload));
    return out;
  }

  // A failed open is reported as a test failure and gives an empty connection, because a member
  // initialiser has to return something.
  static db::Connection open(const std::filesystem::path& path) {
    auto db = db::open_database(path);
    EXPECT_TRUE(db.ok()) << db.error();
    return db ? std::move(*db) : db::Connection();
  }

  // The order of these members matters. The path is built from the folder and the connection from
  // the path, and destruction in reverse closes the connection before the folder goes.
  TempDir dir_;
  std::filesystem::path db_ = dir_ / "vkcm.db";
  db::Connection conn_ = open(db_);  // the run's connection
  RecordingShell shell_;
  LibraryStateTracker tracker_;
  // The state a transition is checked against, kept apart from tracker_.state. The two move
  // together on success and differ after a failed write.
  S check_ = S::None;
};

TEST_F(TransitionTest, StoresThenEmitsAndRepeatsTheSameState) {
  ASSERT_TRUE(transition_library_state(check_, tracker_, conn_, -5, S::Downloading).ok());
  EXPECT_EQ(stored(), "DOWNLOADING");
  // Overwrites the stored state behind the tracker's back. If repeating a state were skipped as no
  // change, "X" would remain; instead it is written again and a second event is sent.
  sql_exec(db_, "UPDATE libraries SET download_state = 'X' WHERE prod_num = -5");
  ASSERT_TRUE(transition_library_state(check_, tracker_, conn_, -5, S::Downloading).ok());
  EXPECT_EQ(stored(), "DOWNLOADING");
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1]["prodNum"], -5);
  EXPECT_EQ(ev[1]["status"], "DOWNLOADING");
  EXPECT_EQ(ev[1]["displayMessage"], "downloading...");
  EXPECT_EQ(ev[1]["counters"]["size"], 100);
}

// None has an empty text, which is why the first message shows two spaces before the arrow. After
// the legal step the same target is refused from Downloading too, and the row, the tracker and the
// single event stay as that step left them.
TEST_F(TransitionTest, IllegalTransitionChangesNothing) {
  auto r = transition_library_state(check_, tracker_, conn_, -5, S::Extracting);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "illegal download transition:  -> EXTRACTING");
  ASSERT_TRUE(transition_library_state(check_, tracker_, conn_, -5, S::Downloading).ok());
  r = transition_library_state(check_, tracker_, conn_, -5, S::Extracting);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "illegal download transition: DOWNLOADING -> EXTRACTING");
  EXPECT_EQ(stored(), "DOWNLOADING");
  EXPECT_EQ(tracker_.state, S::Downloading);
  EXPECT_EQ(events().size(), 1u);
}

// Shows the order inside a transition: the checked state moves first, then the row is written, and
// the tracker and the event follow only if the write worked.
TEST_F(TransitionTest, DatabaseFailureKeepsTheTrackerAndSendsNothing) {
  sql_exec(db_, "ALTER TABLE libraries RENAME TO libraries_gone");  // every write to it fails
  auto r = transition_library_state(check_, tracker_, conn_, -5, S::Downloading);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("database error: "));
  EXPECT_EQ(tracker_.state, S::None);
  EXPECT_EQ(check_, S::Downloading);  // checked against the new state from here on
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace vkcm::test
