/*
 * Turns an update state into its tag, its message and its JSON record. make_update_status derives
 * the message from the state, so the two agree, and the serializer writes both without recomputing
 * either. The tag table depends on the order of the alternatives in UpdateState.
 */
#include "updater/update_status.hpp"

#include <limits>

namespace vkcm::updater {
namespace {

// Merges several lambdas into one callable so that std::visit picks one by type. An UpdateState
// alternative without a matching lambda fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// downloaded × 100 saturating at 2^64 − 1, then divided by total, rounded down.
std::uint64_t percentage(std::uint64_t downloaded, std::uint64_t total) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Without the cap a huge count would wrap and show a small percentage. The total must not be
  // zero, which the caller ensures; 1 of 3 bytes gives 100 / 3 = 33.
  const std::uint64_t product = downloaded > max / 100 ? max : downloaded * 100;
  return product / total;
}

}  // namespace

const char* update_state_tag(const UpdateState& state) {
  // Indexed by the variant's index, so a change to the order of UpdateState must be repeated here.
  static constexpr const char* tags[] = {"checking", "upToDate", "available", "downloading", "readyToRestart"};
  return tags[state.index()];
}

std::string update_status_message(const UpdateState& state) {
  return std::visit(
      Overloaded{
          [](const Checking&) -> std::string { return "Checking for updates\u2026"; },
          [](const UpToDate&) -> std::string { return "You are running the latest version of the Velmora Manager."; },
          [](const Available& a) -> std::string { return "Version " + a.version + " is available."; },
          [](const Downloading& d) -> std::string {
            // An unknown or zero total shows no percentage, which also keeps the division from
            // being by zero.
            if (!d.total || *d.total == 0) return "Downloading the update\u2026";
            return "Downloading the update\u2026 " + std::to_string(percentage(d.downloaded, *d.total)) + "%";
          },
          [](const ReadyToRestart&) -> std::string {
            return "The update is installed. Restart the Velmora Manager to finish.";
          },
      },
      state);
}

UpdateStatus make_update_status(UpdateState state, bool offers_restart) {
  // The message has to be built before the state is moved away on the next line.
  std::string message = update_status_message(state);
  return UpdateStatus{std::move(state), std::move(message), offers_restart};
}

nlohmann::ordered_json serialize_update_status(const UpdateStatus& status) {
  nlohmann::ordered_json state = nlohmann::ordered_json::object();
  state["state"] = update_state_tag(status.state);
  if (const auto* a = std::get_if<Available>(&status.state)) {
    state["version"] = a->version;
    state["notes"] = a->notes;
  } else if (const auto* d = std::get_if<Downloading>(&status.state)) {
    state["downloaded"] = d->downloaded;
    // An unknown total is written as null, so the key is present in every downloading record.
    state["total"] = d->total ? nlohmann::ordered_json(*d->total) : nlohmann::ordered_json(nullptr);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["state"] = std::move(state);
  out["message"] = status.message;
  out["offersRestart"] = status.offersRestart;
  return out;
}

std::string update_status_reply(const UpdateStatus& status) {
  // The version and notes come from outside and may hold invalid UTF-8. The replace handler
  // substitutes such bytes, where the default handler would throw.
  return serialize_update_status(status).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vkcm::updater
