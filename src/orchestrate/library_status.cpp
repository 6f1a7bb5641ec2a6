/*
 * Turns a run's state into stored text, display messages and JSON, and guards the moves between
 * states. A move is checked, written to the database, copied to the tracker and then published, so
 * a refused or unsaved move publishes nothing. Status events and outcomes are snapshots built from
 * the tracker, and their texts are therefore those of the state it holds at the time of the call.
 */
#include "orchestrate/library_status.hpp"

#include <nlohmann/json.hpp>

#include "db/statements.hpp"
#include "lib/command_table.hpp"

namespace vkcm {

namespace {

using ojson = nlohmann::ordered_json;

// The ordered JSON type keeps keys in insertion order, so the order of these assignments is the
// order in the output.
ojson counters_json(const StatusCounters& c) {
  ojson j;
  j["downloaded"] = c.downloaded;
  j["size"] = c.size;
  j["extractedSize"] = c.extracted_size;
  j["uncompressedSize"] = c.uncompressed_size;
  return j;
}

// Invalid UTF-8, which an error text might carry, is replaced instead of making the dump throw.
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

// These texts are written to the database as well as published, so changing one also changes what
// is stored.
std::string_view library_state_text(LibraryState state) {
  switch (state) {
    case LibraryState::None: return "";
    case LibraryState::Downloading: return "DOWNLOADING";
    case LibraryState::Verifying: return "VERIFYING";
    case LibraryState::Extracting: return "EXTRACTING";
    case LibraryState::Installed: return "INSTALLED";
    case LibraryState::Failed: return "FAILED";
  }
  return "";
}

std::string_view library_state_message(LibraryState state) {
  switch (state) {
    case LibraryState::None: return "";
    case LibraryState::Downloading: return "downloading...";
    case LibraryState::Verifying: return "verifying...";
    case LibraryState::Extracting: return "extracting...";
    case LibraryState::Installed: return "installed";
    case LibraryState::Failed: return "failed";
  }
  return "";
}

bool is_legal_transition(LibraryState from, LibraryState to) {
  using S = LibraryState;
  // Repeating the current state is legal, so a move can be stored and published again.
  if (from == to) return true;
  switch (from) {
    // Failed is reachable straight from None because a run may fail during set-up, before it has
    // begun downloading.
    case S::None: return to == S::Downloading || to == S::Failed;
    case S::Downloading: return to == S::Verifying || to == S::Failed;
    case S::Verifying: return to == S::Extracting || to == S::Failed;
    case S::Extracting: return to == S::Installed || to == S::Failed;
    // Installed and Failed are left only through Downloading, so a new run goes through the states
    // from the start.
    case S::Installed: return to == S::Downloading;
    case S::Failed: return to == S::Downloading;
  }
  return false;
}

std::string display_message(const LibraryStateTracker& t) {
  using S = LibraryState;
  // The error text counts only in Failed; one recorded earlier stays hidden until the state gets
  // there.
  if (t.state == S::Failed && t.error_text) return *t.error_text;
  // Downloading is included because a run resumed for extraction still passes through that state
  // first. Verifying keeps its ordinary message.
  if (t.resume_kind == ResumeKind::Extraction && (t.state == S::Downloading || t.state == S::Extracting))
    return "resuming extraction...";
  if (t.resume_kind == ResumeKind::Download && t.state == S::Downloading) return "resuming download...";
  return std::string(library_state_message(t.state));
}

Result<void> transition_library_state(LibraryState& check_state, LibraryStateTracker& tracker,
                                      db::Connection& db, std::int64_t prod_num,
                                      LibraryState next) {
  if (next != check_state && !is_legal_transition(check_state, next))
    return fail("illegal download transition: " + std::string(library_state_text(check_state)) + " -> " +
                std::string(library_state_text(next)));
  // The checked state advances before the write. If the write fails, it is already at the new
  // state while the tracker still holds the previous one.
  check_state = next;
  if (auto r = db::store_download_state(db, prod_num, library_state_text(next)); !r) return r;
  tracker.state = next;
  publish_library_status(tracker);
  return ok();
}

LibraryStatus tracker_status(const LibraryStateTracker& t) {
  // The fields are filled by position, and the two neighbouring strings would still compile if
  // swapped.
  return LibraryStatus{t.prod_num, std::string(library_state_text(t.state)), display_message(t), t.counters};
}

void publish_library_status(const LibraryStateTracker& tracker) {
  // The result is dropped on purpose, so a failed event does not stop the run.
  if (tracker.shell) (void)emit_library_status(*tracker.shell, tracker_status(tracker));
}

Result<void> emit_library_status(Shell& shell, const LibraryStatus& status) {
  // Exceptions from building the JSON or from the shell end here and become an error result.
  try {
    shell.emit(kLibraryStatusEvent, raw_json_answer(library_status_json(status)));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return ok();
}

// Empty texts and zero counters match what a fresh tracker in state None would give.
LibraryStatus queued_status(std::int64_t prod_num) { return LibraryStatus{prod_num, "", "", {}}; }

// The status stays the state the run had reached, for example "DOWNLOADING", and only the paused
// flag tells that it stopped.
LibraryOutcome paused_outcome(const LibraryStateTracker& t) {
  return LibraryOutcome{t.prod_num, std::string(library_state_text(t.state)), display_message(t), true, false,
                        std::nullopt, t.counters};
}

// Call this after the move to Installed: the flag is read from the tracker's state, and in any
// other state it is false even with a location given.
LibraryOutcome installed_outcome(const LibraryStateTracker& t, std::optional<std::string> install_location) {
  return LibraryOutcome{t.prod_num,
                        std::string(library_state_text(t.state)),
                        display_message(t),
                        false,
                        t.state == LibraryState::Installed,
                        std::move(install_location),
                        t.counters};
}

LibraryOutcome queued_outcome(std::int64_t prod_num) { return LibraryOutcome{prod_num, "", "", false, false, {}, {}}; }

std::string library_status_json(const LibraryStatus& s) {
  ojson j;
  j["prodNum"] = s.prod_num;
  j["status"] = s.status;
  j["displayMessage"] = s.display_message;
  j["counters"] = counters_json(s.counters);
  return dump(j);
}

std::string library_outcome_json(const LibraryOutcome& o) {
  ojson j;
  j["prodNum"] = o.prod_num;
  j["status"] = o.status;
  j["displayMessage"] = o.display_message;
  j["paused"] = o.paused;
  j["installed"] = o.installed;
  // A missing location is written as null, so the key is present in every outcome.
  j["installLocation"] = o.install_location ? ojson(*o.install_location) : ojson(nullptr);
  j["counters"] = counters_json(o.counters);
  return dump(j);
}

}  // namespace vkcm
