/*
 * Moves the user's preferences between three forms: text pairs in the database, the Preferences
 * struct and the page's JSON. Both load_preferences and preferences_from_json begin with the
 * defaults and overwrite what they find, so a missing value keeps its default. They differ in
 * strictness: a stored flag that cannot be read counts as false, while a JSON field of the wrong
 * type fails the whole read. The overloads taking a path open a connection and hand it to the
 * overload that does the work.
 */
#include "preferences/preferences.hpp"

#include <cstdlib>
#include <system_error>

#include "db/database.hpp"
#include "db/statements.hpp"
#include "lib/command_table.hpp"
#include "lib/host_text.hpp"

namespace vkcm {

namespace {

// Stored values are found by these names, so changing one, even to even out the mixed spelling,
// would make a value saved earlier read as absent.
constexpr std::string_view kServerKey = "download_server";
constexpr std::string_view kLocationKey = "download_location";
constexpr std::string_view kDeleteRarKey = "should_delete_rar";
constexpr std::string_view kManualOnlyKey = "downloadManualOnly";
constexpr std::string_view kSortingKey = "sorting_order";

// Returns literals, so the views that store_preferences keeps of them stay valid.
const char* flag_text(bool flag) { return flag ? "1" : "0"; }

}  // namespace

const DownloadServer kDownloadServers[9] = {
    {"reg-us-east", "US Standard"},
    {"reg-us-west-2", "US West (Oregon)"},
    {"reg-us-west", "US West (Northern California)"},
    {"reg-eu-ireland", "EU (Ireland)"},
    {"reg-apac-sin", "Asia Pacific (Singapore)"},
    {"reg-apac-tokyo", "Asia Pacific (Tokyo)"},
    {"reg-sa-east-1", "South America (Sao Paulo)"},
    {"reg-ap-southeast-2", "Asia Pacific (Sydney)"},
    {"reg-eu-central-1", "EU (Frankfurt)"},
};

std::filesystem::path default_download_location() {
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  std::filesystem::path base = home ? std::filesystem::path(home) : std::filesystem::path(".");
  return base / "Velmora Sample Libraries";
}

Preferences default_preferences() {
  Preferences p;
  p.download_server = "reg-eu-ireland";
  p.download_location = path_text(default_download_location());
  p.should_delete_rar = false;
  p.download_manual_only = false;
  p.sorting_order = "purchase";
  return p;
}

bool read_meta_flag(db::Connection& db, std::string_view key) {
  auto value = db::read_meta(db, key);
  // Three things must hold: the read succeeded, the key exists, and its text matches exactly, so
  // "TRUE" or " 1" is false.
  return value && value->has_value() && (**value == "1" || **value == "true");
}

bool read_meta_flag(const std::filesystem::path& db_path, std::string_view key) {
  auto db = db::open_database(db_path);
  return db && read_meta_flag(*db, key);
}

Result<Preferences> load_preferences(db::Connection& db) {
  Preferences p = default_preferences();
  auto server = db::read_meta(db, kServerKey);
  if (!server) return std::move(server).take_error();
  if (server->has_value() && !(*server)->empty()) p.download_server = **server;

  auto location = db::read_meta(db, kLocationKey);
  if (!location) return std::move(location).take_error();
  // Kept untrimmed: a stored " /data " comes back with its spaces, whereas download_location turns
  // it into "/data". Text of spaces alone also stays here but gives the default folder there.
  if (location->has_value() && !(*location)->empty()) p.download_location = **location;

  p.should_delete_rar = read_meta_flag(db, kDeleteRarKey);
  p.download_manual_only = read_meta_flag(db, kManualOnlyKey);

  auto sorting = db::read_meta(db, kSortingKey);
  if (!sorting) return std::move(sorting).take_error();
  // Any other stored text is passed over, so the result holds "purchase" or "letter".
  if (sorting->has_value() && (**sorting == "purchase" || **sorting == "letter")) p.sorting_order = **sorting;
  return p;
}

Result<Preferences> load_preferences(const std::filesystem::path& db_path) {
  auto db = db::open_database(db_path);
  if (!db) return std::move(db).take_error();
  return load_preferences(*db);
}

std::filesystem::path download_location(db::Connection& db) {
  auto stored = db::read_meta(db, kLocationKey);
  // A failed read and an absent key end alike, because the caller gets a path and no error.
  if (!stored || !stored->has_value()) return default_download_location();
  std::string_view trimmed = trim_whitespace(**stored);
  if (trimmed.empty()) return default_download_location();
  return std::filesystem::path(std::string(trimmed));
}

std::filesystem::path download_location(const std::filesystem::path& db_path) {
  auto db = db::open_database(db_path);
  if (!db) return default_download_location();
  return download_location(*db);
}

Result<void> store_preferences(const std::filesystem::path& db_path, const Preferences& preferences) {
  // The folder first: a folder that cannot be made leaves every key as it was.
  std::string_view folder = trim_whitespace(preferences.download_location);
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(std::string(folder)), ec);
    if (ec) return fail("cannot create " + lossy_utf8(folder) + ": " + os_error_text(ec.value()));
  }

  auto db = db::open_database(db_path);
  if (!db) return std::move(db).take_error();
  // The views borrow from preferences, which outlives the transaction below. The location goes in
  // untrimmed, although the folder made above used the trimmed text.
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {kServerKey, preferences.download_server},
      {kLocationKey, preferences.download_location},
      {kDeleteRarKey, flag_text(preferences.should_delete_rar)},
      {kManualOnlyKey, flag_text(preferences.download_manual_only)},
      {kSortingKey, preferences.sorting_order},
  };
  return db::with_write_transaction(*db, [&]() -> Result<void> {
    for (const auto& [key, value] : pairs)
      if (auto r = db::write_meta(*db, key, value); !r) return r;
    return ok();
  });
}

nlohmann::json preferences_to_json(const Preferences& p) {
  return {{"downloadServer", p.download_server},
          {"downloadLocation", p.download_location},
          {"shouldDeleteRar", p.should_delete_rar},
          {"downloadManualOnly", p.download_manual_only},
          {"sortingOrder", p.sorting_order}};
}

namespace {

// Ties a JSON key to a member of Preferences. Exactly one of the two member pointers is set in
// each entry, and is_flag tells which, so read_field never follows a null one.
struct Field {
  const char* key;
  bool is_flag;
  std::string Preferences::*text;
  bool Preferences::*flag;
};

// The order is part of the array form: preferences_from_json matches element i to entry i, so
// moving an entry changes what an array means.
constexpr Field kFields[] = {
    {"downloadServer", false, &Preferences::download_server, nullptr},
    {"downloadLocation", false, &Preferences::download_location, nullptr},
    {"shouldDeleteRar", true, nullptr, &Preferences::should_delete_rar},
    {"downloadManualOnly", true, nullptr, &Preferences::download_manual_only},
    {"sortingOrder", false, &Preferences::sorting_order, nullptr},
};

Result<void> read_field(const Field& field, const nlohmann::json& value, Preferences& out) {
  if (field.is_flag) {
    if (!value.is_boolean()) return fail(std::string(field.key) + ": " + json_type_mismatch(value, "a boolean"));
    out.*field.flag = value.get<bool>();
  } else {
    if (!value.is_string()) return fail(std::string(field.key) + ": " + json_type_mismatch(value, "a string"));
    out.*field.text = value.get<std::string>();
  }
  return ok();
}

}  // namespace

Result<Preferences> preferences_from_json(const nlohmann::json& value) {
  Preferences p = default_preferences();
  if (value.is_object()) {
    for (const Field& field : kFields) {
      auto it = value.find(field.key);
      // Only a missing key keeps its default; a key present with null goes to read_field and fails
      // the type test.
      if (it == value.end()) continue;
      if (auto r = read_field(field, *it, p); !r) return std::move(r).take_error();
    }
    return p;
  }
  // A shorter array sets the leading fields: ["reg-us-west", "/data"] changes server and location
  // and leaves the other three at their defaults. Six elements fail before any is read.
  if (value.is_array()) {
    constexpr std::size_t kCount = std::size(kFields);
    if (value.size() > kCount)
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct Preferences with at most " +
                  std::to_string(kCount) + " elements");
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto r = read_field(kFields[i], value[i], p); !r) return std::move(r).take_error();
    return p;
  }
  return fail(json_type_mismatch(value, "struct Preferences"));
}

}  // namespace vkcm
