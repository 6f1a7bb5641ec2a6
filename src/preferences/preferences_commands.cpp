/*
 * Registers the commands by which the page reaches the preferences, the keyring, the support log
 * and the desktop. Handlers take the state and arguments they need from the CommandCall, leave the
 * work to the preference, keyring, log and desktop functions, and turn the outcome into JSON or an
 * error. They keep nothing between calls: the database path, keyring store and data folder come
 * from state objects looked up every time. A success without a value is answered with JSON null.
 */
#include "preferences/preferences_commands.hpp"

#include "db/db_state.hpp"
#include "lib/data_dir_state.hpp"
#include "lib/host_text.hpp"
#include "preferences/desktop.hpp"
#include "preferences/keychain.hpp"
#include "preferences/preferences.hpp"
#include "preferences/support_log.hpp"

namespace vkcm {

namespace {

// Maps success to JSON null and passes an error on, for commands that have no value to return.
CommandResult answer(Result<void> r) {
  if (!r) return std::move(r).take_error();
  return json(nullptr);
}

// Turns a missing backend into an ordinary error, so the password handlers can dereference the
// pointer they get.
Result<std::shared_ptr<CredentialBackend>> backend_of(const KeychainStore& store) {
  if (!store.backend) return fail("keychain error: no keyring is available");
  return store.backend;
}

void register_preference_commands(CommandTable& table) {
  table.add({"get_preferences", CommandMode::Sync, [](CommandCall& call) -> CommandResult {
               auto db = call.state<DbState>("state");
               auto prefs = load_preferences(db->path);
               if (!prefs) return std::move(prefs).take_error();
               return preferences_to_json(*prefs);
             }});
  table.add({"set_preferences", CommandMode::Sync, [](CommandCall& call) -> CommandResult {
               auto db = call.state<DbState>("state");
               auto prefs = preferences_from_json(call.record("preferences"));
               // Unreadable input is reported against the argument by name. The next line
               // dereferences prefs, so it relies on arg_fail not returning.
               if (!prefs) call.arg_fail("preferences", prefs.error());
               return answer(store_preferences(db->path, *prefs));
             }});
  // Answers the trimmed location or the default folder, where get_preferences shows non-empty
  // stored text as it is.
  table.add({"download_location_preference", CommandMode::Sync, [](CommandCall& call) -> CommandResult {
               auto db = call.state<DbState>("state");
               return json(path_text(download_location(db->path)));
             }});
  table.add({"download_servers", CommandMode::Sync, [](CommandCall&) -> CommandResult {
               json servers = json::array();
               // The array keeps the table's order, which is the order offered to the user.
               for (const auto& s : kDownloadServers) servers.push_back({{"id", s.id}, {"label", s.label}});
               return servers;
             }});
}

void register_keychain_commands(CommandTable& table) {
  table.add({"get_saved_password", CommandMode::Sync, [](CommandCall& call) -> CommandResult {
               auto store = call.state<KeychainStore>("state");
               std::string account = call.text("account");
               auto backend = backend_of(*store);
               if (!backend) return std::move(backend).take_error();
               auto password = (*backend)->get_password(store->service, account);
               if (!password) return std::move(password).take_error();
               // Null tells the page that no password is kept, which is not an error.
               return password->has_value() ? json(**password) : json(nullptr);
             }});
  table.add({"set_saved_password", CommandMode::Sync, [](CommandCall& call) -> CommandResult {
               auto store = call.state<KeychainStore>("state");
               std::string account = call.text("account");
               std::string password = call.text("password");
               auto backend = backend_of(*store);
               if (!backend) return std::move(backend).take_error();
               // Saving for one account forgets the others, and an empty password forgets them
               // all, so this command also serves signing out.
               return answer(remember_password(**backend, store->service, account, password));
             }});
}

void register_log_commands(CommandTable& table) {
  table.add({"log_message", CommandMode::Sync, [](CommandCall& call) -> CommandResult {
               auto data = call.state<DataDirState>("state");
               auto level = call.opt_text("level");
               std::string message = cap_log_message(call.text("message"));
               // The level is text from the page too, so it is capped like the message; an absent
               // one becomes "info". The caps count bytes before escaping, so the written line can
               // be longer.
               std::string shown_level = cap_log_message(level.value_or("info"));
               return answer(append_support_log(support_log_path(data->path), shown_level, message));
             }});
}

void register_desktop_commands(CommandTable& table) {
  table.add({"open_url", CommandMode::Sync,
             [](CommandCall& call) -> CommandResult { return answer(open_url(call.shell(), call.text("url"))); }});
  table.add({"open_path", CommandMode::Sync,
             [](CommandCall& call) -> CommandResult { return answer(open_path(call.shell(), call.text("path"))); }});
  table.add({"path_exists", CommandMode::Sync,
             [](CommandCall& call) -> CommandResult { return json(path_exists(call.text("path"))); }});
  // An absent number is passed on as none, which removes the bar.
  table.add({"set_progress", CommandMode::Sync, [](CommandCall& call) -> CommandResult {
               // One window: the calling window is the application's window.
               show_progress(call.shell(), call.opt_number("progress"));
               return json(nullptr);
             }});
  table.add({"userdata_dir", CommandMode::Sync, [](CommandCall& call) -> CommandResult {
               return json(path_text(call.state<DataDirState>("state")->path));
             }});
  // The only Task command here, since choose_folder has to wait for the user; cancelling answers
  // null.
  table.add({"show_directory_dialog", CommandMode::Task, [](CommandCall& call) -> CommandResult {
               auto chosen = choose_folder(call.shell(), call.opt_text("defaultPath"));
               return chosen ? json(*chosen) : json(nullptr);
             }});
  table.add({"restart_app", CommandMode::Sync, [](CommandCall& call) -> CommandResult {
               // The shell ends this process; the page never sees an answer.
               call.shell().relaunch();
               return json(nullptr);
             }});
}

}  // namespace

void register_preferences_commands(CommandTable& table) {
  register_preference_commands(table);
  register_keychain_commands(table);
  register_log_commands(table);
  register_desktop_commands(table);
}

}  // namespace vkcm
