#pragma once
// Where the self-update stands: the record both update commands answer and
// "update://progress" carries, with its message texts and JSON form.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace vkcm::updater {

struct Checking {};
struct UpToDate {};
struct Available {
  std::string version;
  std::string notes;
};
struct Downloading {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;  // none: the server stated no length
};
struct ReadyToRestart {};

// Members in their fixed order; the index is the member's number.
using UpdateState = std::variant<Checking, UpToDate, Available, Downloading, ReadyToRestart>;

struct UpdateStatus {
  UpdateState state;
  std::string message;
  bool offersRestart = false;
};

// The member's tag text ("checking", "upToDate", …).
const char* update_state_tag(const UpdateState& state);

// The human-readable line for a state.
std::string update_status_message(const UpdateState& state);

// A status whose message is built from its state.
UpdateStatus make_update_status(UpdateState state, bool offers_restart = false);

// The JSON form, keys in the record's order.
nlohmann::ordered_json serialize_update_status(const UpdateStatus& status);

// The compact JSON text of a status, as a command answers it.
std::string update_status_reply(const UpdateStatus& status);

}  // namespace vkcm::updater
