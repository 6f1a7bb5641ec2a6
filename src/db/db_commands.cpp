/*
 * Binds the page's database commands to SQL queries and to the db:: writers. Each handler reads
 * its arguments first and only then opens a connection, which lasts for that one command and
 * includes the schema check of open_database. Reads go through row_list or first_row; writes pass
 * a lambda to on_connection and turn its Result into null or a count. A database error becomes the
 * command's error answer.
 */
#include "db/db_commands.hpp"

#include "db/database.hpp"
#include "db/db_state.hpp"
#include "db/queries.hpp"
#include "db/records.hpp"
#include "db/rows_text.hpp"
#include "db/statements.hpp"

namespace vkcm {

namespace {

// Named one by one, so a new column of `libraries` reaches the page only once it is added here;
// user_id and is_update are left out.
constexpr const char* kLibraryColumns =
    "prod_num, prod_name, thumb, serial_no, download_code, download_state, is_installed, install_location, "
    "download_count, version_installed, version_latest, discontinued, date_purchased, display_version_installed, "
    "display_version_latest, nicnt_name, change_log";

// Built on the first call and kept until the program ends, so the view that row_list takes of it
// stays valid. SQLite sorts NULL as the smallest value, so with DESC libraries without a purchase
// date come last.
const std::string& libraries_query() {
  static const std::string sql =
      std::string("SELECT ") + kLibraryColumns + " from libraries WHERE user_id = ? ORDER BY date_purchased DESC";
  return sql;
}

// Opens the command's one connection and runs its work on it; the
// connection closes when the command answers.
template <class Work>
CommandResult on_connection(const DbState& state, Work&& work) {
  // A failed open, a failed migration included, is answered as the error and the work is not run.
  auto db = db::open_database(state.path);
  if (!db) return std::move(db).take_error();
  return work(*db);
}

// Every row of a list answer, written straight to the answer's text.
CommandResult row_list(const DbState& state, std::string_view sql, const std::vector<db::SqlParam>& params) {
  // Capturing by reference is enough: on_connection runs the lambda before it returns.
  return on_connection(state, [&](db::Connection& db) -> CommandResult {
    auto text = db::query_to_json_text(db.get(), sql, params);
    if (!text) return std::move(text).take_error();
    return raw_json_answer(*text);
  });
}

// Only the first row, or null.
CommandResult first_row(const DbState& state, std::string_view sql, const std::vector<db::SqlParam>& params) {
  return on_connection(state, [&](db::Connection& db) -> CommandResult {
    auto all = db::query_to_json(db.get(), sql, params);
    if (!all) return std::move(all).take_error();
    // The query runs to its end and builds all its rows before the first is moved out, so use this
    // for queries that match few rows.
    return all->empty() ? json(nullptr) : std::move((*all)[0]);
  });
}

// A write has no value to give back; null tells the page that it succeeded.
CommandResult null_or_error(Result<void> r) {
  if (!r) return std::move(r).take_error();
  return json(nullptr);
}

// The upserts count the records they were given, not the rows changed: three records with the same
// key answer 3.
CommandResult count_or_error(Result<std::int64_t> r) {
  if (!r) return std::move(r).take_error();
  return json(*r);
}

}  // namespace

// The strings passed to call.i64, call.text and the like are the argument names the page has to
// send, so they change only together with the page.
void register_db_commands(CommandTable& table) {
  table.add({"db_get_libraries", CommandMode::Sync, [](CommandCall& call) -> CommandResult {
               auto state = call.state<DbState>("state");
               auto user_id = call.i64("userId");
               return row_list(*state, libraries_query(), {user_id});
             }});
  table.add({"db_get_files", CommandMode::Sync, [](CommandCall& call) -> CommandResult {
               auto state = call.state<DbState>("state");
               auto prod_num = call.i64("prodNum");
               auto user_id = call.i64("userId");
               // Both conditions have to hold, so files stored under another account for the same
               // product are not listed. With `*`, a column added to `files` shows up without a
               // change here.
               return row_list(*state, "SELECT * FROM files WHERE prod_num = ? and user_id = ?", {prod_num, user_id});
             }});
  table.add({"db_get_meta", CommandMode::Sync, [](CommandCall& call) -> CommandResult {
               auto state = call.state<DbState>("state");
               auto key = call.text("metaKey");
               // meta_key is the primary key, so one row at most matches. A plain null means the
               // key has no row; a row whose value is NULL still answers an object with both
               // members.
               return first_row(*state, "SELECT meta_key, meta_value FROM meta WHERE meta_key = ?", {key});
             }});
  table.add({"db_set_meta", CommandMode::Sync, [](CommandCall& call) -> CommandResult {
               auto state = call.state<DbState>("state");
               auto key = call.text("metaKey");
               auto value = call.text("metaValue");
               return on_connection(*state, [&](db::Connection& db) { return null_or_error(db::write_meta(db, key, value)); });
             }});
  table.add({"db_get_libmeta", CommandMode::Sync, [](CommandCall& call) -> CommandResult {
               auto state = call.state<DbState>("state");
               auto prod_num = call.i64("prodNum");
               auto key = call.text("metaKey");
               // The parameters follow the placeholders of the WHERE, key first, not the order in
               // which the arguments were read.
               return first_row(*state,
                                "SELECT id, prod_num, meta_key, meta_value FROM libmeta WHERE meta_key = ? AND "
                                "prod_num = ?",
                                {key, prod_num});
             }});
  table.add({"db_set_libmeta", CommandMode::Sync, [](CommandCall& call) -> CommandResult {
               auto state = call.state<DbState>("state");
               auto prod_num = call.i64("prodNum");
               auto key = call.text("metaKey");
               auto value = call.text("metaValue");
               return on_connection(*state, [&](db::Connection& db) {
                 // upsert_libmeta starts its own write transaction, and transactions do not nest,
                 // so do not wrap this call in another one.
                 return null_or_error(db::upsert_libmeta(db, prod_num, key, value));
               });
             }});
  table.add({"db_set_file_status", CommandMode::Sync, [](CommandCall& call) -> CommandResult {
               auto state = call.state<DbState>("state");
               auto file_id = call.text("fileId");
               auto status = call.text("status");
               return on_connection(*state, [&](db::Connection& db) {
                 return null_or_error(db::set_file_status(db, file_id, status));
               });
             }});
  table.add({"db_set_library_install_location", CommandMode::Sync, [](CommandCall& call) -> CommandResult {
               auto state = call.state<DbState>("state");
               auto prod_num = call.i64("prodNum");
               auto location = call.text("installLocation");
               return on_connection(*state, [&](db::Connection& db) {
                 return null_or_error(db::set_install_location(db, prod_num, location));
               });
             }});
  table.add({"db_upsert_libraries", CommandMode::Sync, [](CommandCall& call) -> CommandResult {
               auto state = call.state<DbState>("state");
               auto user_id = call.i64("userId");
               // The whole list is read before the database is opened, so one malformed record
               // means that nothing is stored. The records hold views into the JSON, which has to
               // live until the upsert is done.
               auto libs = db::read_library_inputs(call.record("libs"));
               // The code relies on arg_fail not returning: `*libs` is used below without another
               // check.
               if (!libs) call.arg_fail("libs", libs.error());
               return on_connection(*state, [&](db::Connection& db) {
                 return count_or_error(db::upsert_libraries(db, user_id, *libs));
               });
             }});
  table.add({"db_upsert_files", CommandMode::Sync, [](CommandCall& call) -> CommandResult {
               auto state = call.state<DbState>("state");
               auto user_id = call.i64("userId");
               auto files = db::read_file_inputs(call.record("files"));
               if (!files) call.arg_fail("files", files.error());
               // Without a status, or with an empty one, stored files keep theirs and no library
               // is marked.
               auto status = call.opt_text("libStatus");
               // Left out, updateOnly counts as false, so file ids that are not stored yet are
               // inserted.
               auto update_only = call.opt_flag("updateOnly").value_or(false);
               return on_connection(*state, [&](db::Connection& db) {
                 return count_or_error(db::upsert_files(db, user_id, *files, status, update_only));
               });
             }});
}

}  // namespace vkcm
