/*
 * Connects the page's command names to the store. The JSON handlers read their arguments, build a
 * page address from the stored base URL, add the session pairs where the command has them, and
 * return the parsed reply. The direct download link comes from the local database without a
 * request, and the online check cares only whether the site answers. Handlers pass errors on to
 * the page, except for cover art, whose failure goes to the support log.
 */
#include "api/store_commands.hpp"

#include <memory>

#include "api/text_decoding.hpp"
#include "db/database.hpp"
#include "db/db_state.hpp"
#include "lib/data_dir_state.hpp"
#include "lib/host_text.hpp"
#include "lib/task_runtime.hpp"
#include "preferences/preferences.hpp"

namespace vkcm {
namespace {

using json = nlohmann::json;

// Cover pictures fetched at once, at most.
constexpr std::size_t kCoverWorkers = 4;

std::shared_ptr<ApiClientState> api_state(CommandCall& call) { return call.state<ApiClientState>("state"); }

// Every JSON page: the page's pairs, then the session pairs when given.
CommandResult json_page(const ApiClientState& api, std::string_view page, const QueryPairs& pairs,
                        const ApiAuth* auth) {
  auto url = build_api_url(api.base_url, page, pairs);
  if (!url) return std::move(url).take_error();
  // The session pairs follow the page's own: a page pair p=5 gives "p=5&sk=...&user=...".
  std::string full = auth ? append_auth_pairs(std::move(*url), *auth) : std::move(*url);
  return api_get_json(*api.client, full);
}

// There is no session yet, so no session pairs are sent. Both values are encoded when the address
// is built, so an "&" or "=" in a password cannot split the query.
CommandResult login(CommandCall& call) {
  auto api = api_state(call);
  std::string username = call.text("username");
  std::string password = call.text("password");
  return json_page(*api, "login.php", {{"u", username}, {"p", password}}, nullptr);
}

// Sends the same request as login but returns the body as one JSON string, unparsed, so a reply
// that is not JSON still reaches the page. The Content-Type header, when there is one, is handed
// to the decoder.
CommandResult login_raw(CommandCall& call) {
  auto api = api_state(call);
  std::string username = call.text("username");
  std::string password = call.text("password");
  auto url = build_api_url(api->base_url, "login.php", {{"u", username}, {"p", password}});
  if (!url) return std::move(url).take_error();
  auto response = api_get(*api->client, *url);
  if (!response) return std::move(response).take_error();
  auto content_type = response->header("Content-Type");
  return json(decode_body_text(response->body, content_type ? std::optional<std::string_view>(*content_type)
                                                             : std::nullopt));
}

CommandResult resend_otp(CommandCall& call) {
  auto api = api_state(call);
  ApiAuth auth = auth_argument(call);
  std::string authy_id = call.text("authyId");
  return json_page(*api, "resendotp.php", {{"ai", authy_id}}, &auth);
}

CommandResult verify_otp(CommandCall& call) {
  auto api = api_state(call);
  ApiAuth auth = auth_argument(call);
  std::string otp = call.text("otp");
  std::string authy_id = call.text("authyId");
  return json_page(*api, "verifyauthycode.php", {{"otp", otp}, {"ai", authy_id}}, &auth);
}

// The user number is sent twice, as "u" here and as "user" among the session pairs: user 42 gives
// "u=42&f..." no more than "u=42&sk=...&user=42".
CommandResult get_libs(CommandCall& call) {
  auto api = api_state(call);
  ApiAuth auth = auth_argument(call);
  return json_page(*api, "libs.php", {{"u", std::to_string(auth.user_id)}}, &auth);
}

CommandResult get_update_files(CommandCall& call) {
  auto api = api_state(call);
  ApiAuth auth = auth_argument(call);
  std::int64_t prod_num = call.i64("prodNum");
  return json_page(*api, "update.php", {{"p", std::to_string(prod_num)}, {"f", "json"}}, &auth);
}

// Without a preferred server the "s" pair is still sent, with an empty value, and not left out.
CommandResult get_download_files(CommandCall& call) {
  auto api = api_state(call);
  ApiAuth auth = auth_argument(call);
  std::string code = call.text("downloadCode");
  std::string server = call.opt_text("preferredServer").value_or("");
  return json_page(*api, "service.php", {{"d", code}, {"f", "json"}, {"renew", "1"}, {"s", server}}, &auth);
}

// Asks the configured site root, not the base URL that the other requests use.
CommandResult is_online(CommandCall& call) {
  auto api = api_state(call);
  auto online = api_is_online(*api->client, call.app().config.store_site_root);
  if (!online) return std::move(online).take_error();
  return json(*online);
}

CommandResult direct_download_link(CommandCall& call) {
  auto db = call.state<DbState>("state");
  std::int64_t prod_num = call.i64("prodNum");
  auto link = api_direct_download_link(db->path, call.app().config.store_site_root, prod_num);
  if (!link) return std::move(link).take_error();
  return json(*link);
}

// The answer is null whether or not the fetch worked, so the page cannot tell from it that the
// picture exists.
CommandResult cover_art(CommandCall& call) {
  auto api = api_state(call);
  auto data = call.state<DataDirState>("data");
  std::int64_t prod_num = call.i64("prodNum");
  (void)fetch_cover_art(*api, data->path, prod_num);  // logged there; the page never sees it
  return json(nullptr);
}

// Here a failure does reach the page, with the number of the frame that could not be sent.
CommandResult log_file(CommandCall& call) {
  auto api = api_state(call);
  auto data = call.state<DataDirState>("data");
  ApiAuth auth = auth_argument(call);
  auto sent = send_log_file(*api, data->path, auth);
  if (!sent) return std::move(sent).take_error();
  return json(nullptr);
}

}  // namespace

// Skipping the body stops the transfer at the response head, which api_send counts as success, and
// with the status rule off a 404 or 500 counts too. What remains are failures such as no
// connection, a time-out or a bad redirect, and these become false instead of an error.
Result<bool> api_is_online(const HttpClient& client, const std::string& site_root, std::chrono::milliseconds timeout) {
  // An unparsable address is a configuration fault, reported as such.
  auto url = parse_store_url(site_root);
  if (!url) return std::move(url).take_error();
  ApiRequest request;
  request.url = *url;
  request.body = ApiBody::Skip;
  request.status_rule = false;  // a reply of any status means the site answered
  request.head_timeout = timeout;
  return api_send(client, request).ok();
}

// Reads the download code and then the preferences through one connection opened for this call, so
// it works without a network.
Result<std::string> api_direct_download_link(const std::filesystem::path& db_path, const std::string& site_root,
                                             std::int64_t prod_num) {
  auto conn = db::open_database(db_path);
  if (!conn) return std::move(conn).take_error();
  std::string code;
  {
    auto stmt = db::prepare(conn->get(), "SELECT download_code FROM libraries WHERE prod_num = ? LIMIT 1");
    if (!stmt) return std::move(stmt).take_error();
    // SQLite counts bound parameters from 1 but result columns from 0, which is why the column
    // calls below use 0.
    if (sqlite3_bind_int64(stmt->get(), 1, prod_num) != SQLITE_OK) return fail(db::db_error(conn->get()));
    const int rc = sqlite3_step(stmt->get());
    // SQLITE_DONE on the first step means that no row matched. A row whose code is NULL is
    // reported with the same words further down.
    if (rc == SQLITE_DONE) return fail("no library " + std::to_string(prod_num) + " in the collection");
    if (rc != SQLITE_ROW) return fail(db::db_error(conn->get()));
    const int type = sqlite3_column_type(stmt->get(), 0);
    if (type == SQLITE_NULL) return fail("no library " + std::to_string(prod_num) + " in the collection");
    if (type != SQLITE_TEXT) return fail(db::db_error("download_code of library " + std::to_string(prod_num) + " is not text"));
    // The text is fetched before its length, because sqlite3_column_text may convert the value and
    // change its byte count. The bytes are copied since the pointer is not valid after the
    // statement is finished.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
    code.assign(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt->get(), 0)));
    // A difference between the text and its repaired copy shows that the stored bytes were not
    // valid UTF-8.
    if (lossy_utf8(code) != code)
      return fail(db::db_error("download_code of library " + std::to_string(prod_num) + " is not valid UTF-8"));
  }  // statement finished before the preferences are read on the same connection
  auto prefs = load_preferences(*conn);
  if (!prefs) return std::move(prefs).take_error();
  // Nothing is put between site_root and "dlg", so site_root must end in a slash.
  return site_root + "dlg/cart/downloadvm.php?d=" + code + "&s=" + prefs->download_server +
         "&p=" + std::to_string(prod_num);
}

// The one Sync entry reads only the local database. The others can wait on the network and run as
// tasks.
void register_api_commands(CommandTable& table) {
  table.add({"api_login", CommandMode::Task, login});
  table.add({"api_login_raw", CommandMode::Task, login_raw});
  table.add({"api_resend_otp", CommandMode::Task, resend_otp});
  table.add({"api_verify_otp", CommandMode::Task, verify_otp});
  table.add({"api_get_libs", CommandMode::Task, get_libs});
  table.add({"api_get_update_files", CommandMode::Task, get_update_files});
  table.add({"api_get_download_files", CommandMode::Task, get_download_files});
  table.add({"api_is_online", CommandMode::Task, is_online});
  table.add({"api_direct_download_link", CommandMode::Sync, direct_download_link});
  // The page asks for many pictures at once: they take turns on a few
  // threads (and so on a few of the client's connections).
  table.add({"fetch_cover_art", CommandMode::Task, cover_art, std::make_shared<TaskLane>(kCoverWorkers)});
  table.add({"send_log_file", CommandMode::Task, log_file});
}

}  // namespace vkcm
