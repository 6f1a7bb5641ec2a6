/*
 * Reads the page's JSON lists into library and file records and stores them in `libraries` and
 * `files`. Reading follows a field table per record type: read_record looks up each key or
 * position there, and the matching store converts the value by the member's type. Storing tries an
 * insert for each record and falls back to an update when the key exists, with RecordBinder
 * filling the placeholders in order. The records hold views into the JSON, which therefore has to
 * outlive the storing. The two upsert functions wrap their list in a write transaction;
 * store_files_each_with_status starts none itself.
 */
#include "db/records.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "db/database.hpp"
#include "db/queued_list.hpp"
#include "db/statements.hpp"
#include "lib/command_table.hpp"
#include "lib/json_integer.hpp"

namespace vkcm::db {

using json = nlohmann::json;

namespace {

// ---- value readers: each answers the reader's description on failure ----

Result<std::int64_t> read_i64(const json& v) {
  // A number too large for 64 bits and a value of the wrong type get different messages, so the
  // caller learns which it was.
  const JsonInteger n = read_json_i64(v);
  if (n.problem == JsonIntegerProblem::OutOfRange) return fail("invalid value: integer out of range, expected i64");
  if (n.problem == JsonIntegerProblem::NotInteger) return fail(json_type_mismatch(v, "i64"));
  return n.value;
}

// A view of the string inside the JSON value: no copy is made.
Result<std::string_view> read_string(const json& v) {
  if (!v.is_string()) return fail(json_type_mismatch(v, "a string"));
  return std::string_view(v.get_ref<const std::string&>());
}

// Has a body only for the four member types specialised below; a record member of another type
// needs its own specialisation to build.
template <class T>
Result<void> store(T& out, const json& v);

template <>
Result<void> store(std::int64_t& out, const json& v) {
  auto r = read_i64(v);
  if (!r) return std::move(r).take_error();
  out = *r;
  return ok();
}
template <>
Result<void> store(std::string_view& out, const json& v) {
  auto r = read_string(v);
  if (!r) return std::move(r).take_error();
  out = *r;
  return ok();
}
template <>
Result<void> store(std::optional<std::int64_t>& out, const json& v) {
  // Null clears an optional member, while the plain specialisations above refuse it as a type
  // mismatch.
  if (v.is_null()) {
    out.reset();
    return ok();
  }
  // Read into a local first, so `out` changes only when the value is valid.
  std::int64_t n = 0;
  if (auto r = store(n, v); !r) return r;
  out = n;
  return ok();
}
template <>
Result<void> store(std::optional<std::string_view>& out, const json& v) {
  if (v.is_null()) {
    out.reset();
    return ok();
  }
  std::string_view s;
  if (auto r = store(s, v); !r) return r;
  out = s;
  return ok();
}

// ---- record layouts ----

template <class R>
struct Field {
  std::string_view key;
  bool required;
  // A plain function pointer suffices: the lambda in field() captures nothing, since the member is
  // a template argument.
  Result<void> (*set)(R&, const json&);
};

// Takes a member pointer's type apart: for `std::int64_t LibraryInput::*`, Record is LibraryInput
// and Type is std::int64_t.
template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};

// The field of `Member` under `key`; the plain (not optional) ones are required.
template <auto Member>
Field<typename MemberOf<decltype(Member)>::Record> field(std::string_view key) {
  using R = typename MemberOf<decltype(Member)>::Record;
  using T = typename MemberOf<decltype(Member)>::Type;
  // Derived from the member's type, so making a member optional in the struct also lets the page
  // leave its key out.
  constexpr bool required = std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::string_view>;
  return {key, required, [](R& r, const json& v) { return store(r.*Member, v); }};
}

// The order is part of the format: a record sent as an array is read by position, so its third
// element is `date`. A new field in the middle would shift the ones after it.
const std::vector<Field<LibraryInput>>& library_fields() {
  static const std::vector<Field<LibraryInput>> fields = {
      field<&LibraryInput::prod_num>("prod_num"),
      field<&LibraryInput::prod_name>("prod_name"),
      field<&LibraryInput::date>("date"),
      field<&LibraryInput::serial_no>("serial_no"),
      field<&LibraryInput::download_code>("download_code"),
      field<&LibraryInput::prod_version>("prod_version"),
      field<&LibraryInput::discontinued>("discontinued"),
      field<&LibraryInput::display_version>("display_version"),
      field<&LibraryInput::nicnt_name>("nicnt_name"),
      field<&LibraryInput::change_log>("change_log"),
  };
  return fields;
}

// Keys are the page's names, not always the columns': `filesize` is stored in file_size and
// `product_id` in prod_num. The order matters for records sent as arrays.
const std::vector<Field<FileInput>>& file_fields() {
  static const std::vector<Field<FileInput>> fields = {
      field<&FileInput::file_id>("file_id"),
      field<&FileInput::file_title>("file_title"),
      field<&FileInput::filesize>("filesize"),
      field<&FileInput::download_url>("download_url"),
      field<&FileInput::md5_checksum>("md5_checksum"),
      field<&FileInput::sha256_checksum>("sha256_checksum"),
      field<&FileInput::first_file>("first_file"),
      field<&FileInput::product_id>("product_id"),
      field<&FileInput::type>("type"),
  };
  return fields;
}

// Accepts a record as an object, read by key, or as an array, read by position. The first problem
// found ends the reading, and struct_name serves only the messages.
template <class R>
Result<R> read_record(const json& v, const std::vector<Field<R>>& fields, const std::string& struct_name) {
  R record;
  if (v.is_object()) {
    // Bit i stands for fields[i], so a layout may have at most 32 fields; the two here have 10 and
    // 9.
    std::uint32_t seen = 0;  // one bit per field
    for (auto member = v.begin(); member != v.end(); ++member) {  // the object's members in key order
      const std::string& key = member.key();
      auto it = std::find_if(fields.begin(), fields.end(), [&](const Field<R>& f) { return f.key == key; });
      if (it == fields.end()) continue;  // unknown keys are ignored
      if (auto r = it->set(record, member.value()); !r) return std::move(r).take_error();
      // For a library, `date` has index 2 and sets 1 << 2 = 4.
      seen |= 1u << (it - fields.begin());
    }
    // Runs after all members were read, so a bad value is reported before a missing key. Optional
    // fields that were left out stay empty.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !(seen & (1u << i))) return fail("missing field `" + std::string(fields[i].key) + "`");
    return record;
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    // Bounded by both lengths. The values are converted before the length is judged, so a wrong
    // type in a short array is reported first.
    for (std::size_t i = 0; i < std::min(n, fields.size()); ++i)
      if (auto r = fields[i].set(record, v[i]); !r) return std::move(r).take_error();
    // An array has to be complete: optional values are given as null, not dropped. A library of 8
    // elements fails with "invalid length 8, expected struct LibraryInput with 10 elements".
    if (n < fields.size())
      return fail("invalid length " + std::to_string(n) + ", expected " + struct_name + " with " +
                  std::to_string(fields.size()) + " elements");
    if (n > fields.size()) return fail("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    return record;
  }
  return fail(json_type_mismatch(v, struct_name));
}

template <class R>
Result<std::vector<R>> read_records(const json& list, const std::vector<Field<R>>& fields,
                                    const std::string& struct_name) {
  // One bad record fails the whole list, so a caller gets either all the records or an error.
  if (!list.is_array()) return fail(json_type_mismatch(list, "a sequence"));
  std::vector<R> out;
  out.reserve(list.size());
  for (const auto& element : list) {
    auto r = read_record(element, fields, struct_name);
    if (!r) return std::move(r).take_error();
    out.push_back(std::move(*r));
  }
  return out;
}

// A record whose key is not stored yet is inserted; a stored one (the insert
// is ignored) has its store columns replaced by the update, keyed the same;
// the host's own columns stay. A key given twice in one list ends with its
// later record's values.
constexpr std::string_view kInsertLibrary =
    "INSERT OR IGNORE INTO libraries ( prod_num, prod_name, date_purchased, thumb, serial_no, download_code, "
    "user_id, version_latest, discontinued, display_version_latest, nicnt_name, change_log ) "
    "VALUES (?, ?, ?, '', ?, ?, ?, ?, ?, ?, ?, ?)";
// The key comes last here, for the WHERE, while the insert takes it first; the binding chains in
// store_libraries follow each order.
constexpr std::string_view kUpdateLibrary =
    "UPDATE libraries SET prod_name = ?, date_purchased = ?, thumb = '', serial_no = ?, download_code = ?, "
    "user_id = ?, version_latest = ?, discontinued = ?, display_version_latest = ?, nicnt_name = ?, "
    "change_log = ? WHERE prod_num = ?";
// Files: a new one starts with the status word, or DOWNLOADING without one;
// a stored one keeps its product and account, and its status unless a
// status word is given. Update-only leaves file ids that are not stored alone.
constexpr std::string_view kInsertFile =
    "INSERT OR IGNORE INTO files ( file_id, file_title, file_size, download_url, md5_checksum, sha256_checksum, "
    "first_file, prod_num, user_id, type, status ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kUpdateFileSettingStatus =
    "UPDATE files SET file_title = ?, file_size = ?, download_url = ?, md5_checksum = ?, sha256_checksum = ?, "
    "first_file = ?, type = ?, status = ? WHERE file_id = ?";
// Has one placeholder fewer than the statement above, so the code that binds it has to leave the
// status out.
constexpr std::string_view kUpdateFileKeepingStatus =
    "UPDATE files SET file_title = ?, file_size = ?, download_url = ?, md5_checksum = ?, sha256_checksum = ?, "
    "first_file = ?, type = ? WHERE file_id = ?";
constexpr std::string_view kMarkLibrary = "UPDATE libraries SET download_state = ? where prod_num = ?";

// Binds one record's values in place and runs the statement. The texts are
// bound without a copy: they outlive the step, and the kept statement's
// bindings are cleared when its use ends.
class RecordBinder {
 public:
  // Does not own the statement, which has to outlive the binder.
  explicit RecordBinder(sqlite3_stmt* stmt) : stmt_(stmt) {}
  RecordBinder& text(std::string_view v) {
    // A null data pointer would bind NULL: the empty text stays a text.
    return check(sqlite3_bind_text64(stmt_, ++at_, v.data() ? v.data() : "", v.size(), SQLITE_STATIC, SQLITE_UTF8));
  }
  RecordBinder& text(const std::optional<std::string_view>& v) { return v ? text(*v) : null(); }
  // SQLite numbers parameters from 1, so at_ is raised before it is used.
  RecordBinder& integer(std::int64_t v) { return check(sqlite3_bind_int64(stmt_, ++at_, v)); }
  RecordBinder& integer(const std::optional<std::int64_t>& v) { return v ? integer(*v) : null(); }
  RecordBinder& null() { return check(sqlite3_bind_null(stmt_, ++at_)); }

  // Steps the statement once and makes it ready for the next record.
  Result<void> run() {
    // failed_ is not cleared again: after a failed bind the binder is done with, and its users
    // return at the first error.
    if (failed_) return fail(db_error(sqlite3_db_handle(stmt_)));
    // Resetting a statement keeps its bindings, so a chain that is too short would silently reuse
    // the previous record's values. One that is too long already failed while binding.
    if (at_ != sqlite3_bind_parameter_count(stmt_))
      return fail(db_error("wrong number of parameters: the statement has " +
                           std::to_string(sqlite3_bind_parameter_count(stmt_)) + ", given " + std::to_string(at_)));
    const int rc = sqlite3_step(stmt_);
    // The reset comes before the check of rc, so the statement is ended after a failure too; at_
    // goes back to 0 for the next record's first parameter.
    sqlite3_reset(stmt_);
    at_ = 0;
    if (rc != SQLITE_DONE) return fail(db_error(sqlite3_db_handle(stmt_)));
    return ok();
  }

 private:
  // Remembers a failure instead of returning it, so that binds can be chained; run reports it
  // before stepping.
  RecordBinder& check(int rc) {
    if (rc != SQLITE_OK) failed_ = true;
    return *this;
  }
  sqlite3_stmt* stmt_;
  int at_ = 0;
  bool failed_ = false;
};

// True when the insert just run was ignored: its key is stored already.
bool insert_was_ignored(Connection& db) { return sqlite3_changes64(db.get()) == 0; }

Result<void> store_libraries(Connection& db, std::int64_t account, const std::vector<LibraryInput>& records) {
  // Both statements are fetched once and reused for the whole list, with a binder each.
  auto insert = db.kept_statement(kInsertLibrary);
  if (!insert) return std::move(insert).take_error();
  auto update = db.kept_statement(kUpdateLibrary);
  if (!update) return std::move(update).take_error();
  RecordBinder bind_insert(insert->get()), bind_update(update->get());
  for (const auto& r : records) {
    // Follows the placeholders of kInsertLibrary, 11 in all. thumb is a literal there and takes
    // none, so serial_no is the fourth.
    bind_insert.integer(r.prod_num).text(r.prod_name).integer(r.date).text(r.serial_no).text(r.download_code);
    bind_insert.integer(account).text(r.prod_version).integer(r.discontinued).text(r.display_version);
    if (auto x = bind_insert.text(r.nicnt_name).text(r.change_log).run(); !x) return x;
    // Has to be asked right after the insert, since the next write replaces the count. With 5 "A"
    // and 5 "B" given for an empty table, the first is inserted; the second is ignored and goes on
    // to the update, leaving "B".
    if (!insert_was_ignored(db)) continue;
    bind_update.text(r.prod_name).integer(r.date).text(r.serial_no).text(r.download_code).integer(account);
    bind_update.text(r.prod_version).integer(r.discontinued).text(r.display_version).text(r.nicnt_name);
    if (auto x = bind_update.text(r.change_log).integer(r.prod_num).run(); !x) return x;
  }
  return ok();
}

Result<void> store_files(Connection& db, std::int64_t account, const std::vector<FileInput>& records,
                         const std::optional<std::string>& status, bool update_only) {
  // An empty status word counts as none, the same test as queues_library below, so that marking
  // the library and recording the list go together.
  const bool has_status = status && !status->empty();
  const std::string_view status_word = has_status ? std::string_view(*status) : std::string_view();
  auto insert = db.kept_statement(kInsertFile);
  if (!insert) return std::move(insert).take_error();
  // This choice and the status bind in the loop depend on the same flag: 9 placeholders with a
  // status, 8 without. If they disagreed, run would fail.
  auto update = db.kept_statement(has_status ? kUpdateFileSettingStatus : kUpdateFileKeepingStatus);
  if (!update) return std::move(update).take_error();
  RecordBinder bind_insert(insert->get()), bind_update(update->get());
  for (const auto& r : records) {
    // With update_only no insert is tried, and an UPDATE for an unknown file id matches no row,
    // which is not an error.
    if (!update_only) {
      bind_insert.text(r.file_id).text(r.file_title).integer(r.filesize).text(r.download_url).text(r.md5_checksum);
      bind_insert.text(r.sha256_checksum).integer(r.first_file).integer(r.product_id).integer(account).text(r.type);
      if (auto x = bind_insert.text(has_status ? status_word : std::string_view("DOWNLOADING")).run(); !x) return x;
      if (!insert_was_ignored(db)) continue;
    }
    bind_update.text(r.file_title).integer(r.filesize).text(r.download_url).text(r.md5_checksum);
    bind_update.text(r.sha256_checksum).integer(r.first_file).text(r.type);
    if (has_status) bind_update.text(status_word);
    if (auto x = bind_update.text(r.file_id).run(); !x) return x;
  }
  // Without a status word nothing is queued, so the libraries' download_state stays as it is.
  if (!has_status) return ok();

  std::vector<std::int64_t> products;  // distinct, in order of first appearance
  std::unordered_set<std::int64_t> seen;
  // insert().second is true only for a number's first appearance: 7, 3, 7 gives 7, 3. The numbers
  // come from the records, so with update_only a file that was not stored still counts.
  for (const auto& r : records)
    if (seen.insert(r.product_id).second) products.push_back(r.product_id);
  auto mark = db.kept_statement(kMarkLibrary);
  if (!mark) return std::move(mark).take_error();
  // Marks by product number alone; a product without a row in `libraries` matches nothing and
  // raises no error.
  RecordBinder bind_mark(mark->get());
  for (std::int64_t p : products)
    if (auto x = bind_mark.text(status_word).integer(p).run(); !x) return x;
  return ok();
}

// A status word queues the listed files' libraries.
bool queues_library(const std::optional<std::string>& status) { return status && !status->empty(); }

}  // namespace

// Each record with its own status: a new file id is inserted with it, a
// stored one has its store columns and its status replaced.
Result<void> store_files_each_with_status(Connection& db, std::int64_t account, const std::vector<FileInput>& records,
                                          const std::vector<std::string>& statuses) {
  // Records and statuses are paired by index, so unequal lengths are refused before anything is
  // written.
  if (statuses.size() != records.size()) return fail(db_error("one status per file record is needed"));
  auto insert = db.kept_statement(kInsertFile);
  if (!insert) return std::move(insert).take_error();
  auto update = db.kept_statement(kUpdateFileSettingStatus);
  if (!update) return std::move(update).take_error();
  RecordBinder bind_insert(insert->get()), bind_update(update->get());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const FileInput& r = records[i];
    bind_insert.text(r.file_id).text(r.file_title).integer(r.filesize).text(r.download_url).text(r.md5_checksum);
    bind_insert.text(r.sha256_checksum).integer(r.first_file).integer(r.product_id).integer(account).text(r.type);
    // The status is stored as given: an empty one stays empty and does not become DOWNLOADING.
    // This function neither marks libraries nor records queued lists.
    if (auto x = bind_insert.text(std::string_view(statuses[i])).run(); !x) return x;
    if (!insert_was_ignored(db)) continue;
    bind_update.text(r.file_title).integer(r.filesize).text(r.download_url).text(r.md5_checksum);
    bind_update.text(r.sha256_checksum).integer(r.first_file).text(r.type).text(std::string_view(statuses[i]));
    if (auto x = bind_update.text(r.file_id).run(); !x) return x;
  }
  return ok();
}

// The answered records hold views into `libs`: keep that value alive and unchanged while they are
// in use.
Result<std::vector<LibraryInput>> read_library_inputs(const json& libs) {
  return read_records(libs, library_fields(), "struct LibraryInput");
}

// As for libraries, the views in the records point into `files`.
Result<std::vector<FileInput>> read_file_inputs(const json& files) {
  return read_records(files, file_fields(), "struct FileInput");
}

Result<std::int64_t> upsert_libraries(Connection& db, std::int64_t account, const std::vector<LibraryInput>& records) {
  // IMMEDIATE: the write lock is waited for (within the busy timeout) at the
  // start, never refused half-way through the list.
  auto stored = with_write_transaction(db, [&] { return store_libraries(db, account, records); });
  if (!stored) return std::move(stored).take_error();
  // The number of records given, whether each was inserted or updated.
  return static_cast<std::int64_t>(records.size());
}

Result<std::int64_t> upsert_files(Connection& db, std::int64_t account, const std::vector<FileInput>& records,
                                  const std::optional<std::string>& status, bool update_only) {
  // Files, library marks and queued lists share one transaction, so a failure in
  // record_queued_lists also takes back the files stored just before.
  auto stored = with_write_transaction(db, [&]() -> Result<void> {
    if (auto r = store_files(db, account, records, status, update_only); !r) return r;
    // The versions recorded are those in the library rows at this moment; that the files are
    // queued is told by the status word alone.
    return queues_library(status) ? record_queued_lists(db, records) : ok();
  });
  if (!stored) return std::move(stored).take_error();
  return static_cast<std::int64_t>(records.size());
}

}  // namespace vkcm::db
