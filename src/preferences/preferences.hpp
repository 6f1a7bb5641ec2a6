#pragma once
// The user's preferences, kept as text pairs in the database's `meta` table,
// and the effective download folder. Every call reads or writes the file
// anew: nothing is cached. A reader given a path opens one connection for
// the call; a command or worker run that holds one passes it instead.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/sqlite_handle.hpp"
#include "lib/result.hpp"

namespace vkcm {

struct Preferences {
  std::string download_server;    // "downloadServer"      meta "download_server"
  std::string download_location;  // "downloadLocation"    meta "download_location" (untrimmed)
  bool should_delete_rar = false;     // "shouldDeleteRar"     meta "should_delete_rar" ("1"/"0")
  bool download_manual_only = false;  // "downloadManualOnly"  meta "downloadManualOnly" ("1"/"0")
  std::string sorting_order;      // "sortingOrder"        meta "sorting_order"

  bool operator==(const Preferences&) const = default;
};

// "reg-eu-ireland", the default download folder as text, false, false,
// "purchase".
Preferences default_preferences();

// HOME (else USERPROFILE, else ".") joined with "Velmora Sample Libraries",
// computed afresh at each call.
std::filesystem::path default_download_location();

// The stored preferences over the defaults. Fails with the database's error
// text when one of the three text keys cannot be read; an unreadable flag
// reads false.
Result<Preferences> load_preferences(const std::filesystem::path& db_path);
Result<Preferences> load_preferences(db::Connection& db);

// True only for a stored "1" or "true" (exactly); absent or unreadable is false.
bool read_meta_flag(const std::filesystem::path& db_path, std::string_view key);
bool read_meta_flag(db::Connection& db, std::string_view key);

// The effective download folder: the stored location trimmed of white space,
// or the default folder when it is absent, blank or unreadable. Never fails.
std::filesystem::path download_location(const std::filesystem::path& db_path);
std::filesystem::path download_location(db::Connection& db);

// Creates the (trimmed, non-blank) download folder with its parents, then
// writes the five keys in one transaction: a failure changes no key.
// Errors: "cannot create {}: {}", or the database's error text.
Result<void> store_preferences(const std::filesystem::path& db_path, const Preferences& preferences);

// The JSON object of the page.
nlohmann::json preferences_to_json(const Preferences& preferences);

// Reads the page's object (absent keys take the defaults, others ignored) or
// array (at most five elements in field order). The error is the reader's
// description of the mismatch.
Result<Preferences> preferences_from_json(const nlohmann::json& value);

// The download regions: id and label, in the order offered to the user.
struct DownloadServer {
  const char* id;
  const char* label;
};
extern const DownloadServer kDownloadServers[9];

}  // namespace vkcm
