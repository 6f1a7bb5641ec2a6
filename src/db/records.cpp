#include "records.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "command_table.hpp"
#include "database.hpp"
#include "statements.hpp"

namespace vkcm::db {

using json = nlohmann::json;

namespace {

// ---- value readers: each answers the reader's description on failure ----

Result<std::int64_t> read_i64(const json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail("invalid value: integer out of range, expected i64");
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return fail(json_type_mismatch(v, "i64"));
}

Result<std::string> read_string(const json& v) {
  if (!v.is_string()) return fail(json_type_mismatch(v, "a string"));
  return v.get<std::string>();
}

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
Result<void> store(std::string& out, const json& v) {
  auto r = read_string(v);
  if (!r) return std::move(r).take_error();
  out = std::move(*r);
  return ok();
}
template <>
Result<void> store(std::optional<std::int64_t>& out, const json& v) {
  if (v.is_null()) {
    out.reset();
    return ok();
  }
  std::int64_t n = 0;
  if (auto r = store(n, v); !r) return r;
  out = n;
  return ok();
}
template <>
Result<void> store(std::optional<std::string>& out, const json& v) {
  if (v.is_null()) {
    out.reset();
    return ok();
  }
  std::string s;
  if (auto r = store(s, v); !r) return r;
  out = std::move(s);
  return ok();
}

// ---- record layouts ----

template <class R>
struct Field {
  std::string_view key;
  bool required;
  std::function<Result<void>(R&, const json&)> set;
};

template <class R, class T>
Field<R> field(std::string_view key, T R::*member) {
  constexpr bool required = std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::string>;
  return {key, required, [member](R& r, const json& v) { return store(r.*member, v); }};
}

const std::vector<Field<LibraryInput>>& library_fields() {
  static const std::vector<Field<LibraryInput>> fields = {
      field("prod_num", &LibraryInput::prod_num),
      field("prod_name", &LibraryInput::prod_name),
      field("date", &LibraryInput::date),
      field("serial_no", &LibraryInput::serial_no),
      field("download_code", &LibraryInput::download_code),
      field("prod_version", &LibraryInput::prod_version),
      field("discontinued", &LibraryInput::discontinued),
      field("display_version", &LibraryInput::display_version),
      field("nicnt_name", &LibraryInput::nicnt_name),
      field("change_log", &LibraryInput::change_log),
  };
  return fields;
}

const std::vector<Field<FileInput>>& file_fields() {
  static const std::vector<Field<FileInput>> fields = {
      field("file_id", &FileInput::file_id),
      field("file_title", &FileInput::file_title),
      field("filesize", &FileInput::filesize),
      field("download_url", &FileInput::download_url),
      field("md5_checksum", &FileInput::md5_checksum),
      field("sha256_checksum", &FileInput::sha256_checksum),
      field("first_file", &FileInput::first_file),
      field("product_id", &FileInput::product_id),
      field("type", &FileInput::type),
  };
  return fields;
}

template <class R>
Result<R> read_record(const json& v, const std::vector<Field<R>>& fields, const std::string& struct_name) {
  R record;
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : v.items()) {  // the object's members in key order
      auto it = std::find_if(fields.begin(), fields.end(), [&](const Field<R>& f) { return f.key == key; });
      if (it == fields.end()) continue;  // unknown keys are ignored
      if (auto r = it->set(record, value); !r) return std::move(r).take_error();
      seen[static_cast<std::size_t>(it - fields.begin())] = true;
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i]) return fail("missing field `" + std::string(fields[i].key) + "`");
    return record;
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < std::min(n, fields.size()); ++i)
      if (auto r = fields[i].set(record, v[i]); !r) return std::move(r).take_error();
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

constexpr std::string_view kL1 =
    "INSERT OR IGNORE INTO libraries ( prod_num, prod_name, date_purchased, thumb, serial_no, download_code, "
    "user_id, version_latest, discontinued, display_version_latest, nicnt_name, change_log ) "
    "VALUES (?, ?, ?, '', ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kL2 =
    "UPDATE libraries SET prod_name = ?, date_purchased = ?, thumb = '', serial_no = ?, download_code = ?, "
    "user_id = ?, version_latest = ?, discontinued = ?, display_version_latest = ?, nicnt_name = ?, "
    "change_log = ? WHERE prod_num = ?";
constexpr std::string_view kF1 =
    "INSERT OR IGNORE INTO files ( file_id, file_title, file_size, download_url, md5_checksum, sha256_checksum, "
    "first_file, prod_num, user_id, type, status ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kF2 =
    "UPDATE files SET file_title = ?, file_size = ?, download_url = ?, md5_checksum = ?, sha256_checksum = ?, "
    "first_file = ?, type = ?, status = ? WHERE file_id = ?";
constexpr std::string_view kF3 =
    "UPDATE files SET file_title = ?, file_size = ?, download_url = ?, md5_checksum = ?, sha256_checksum = ?, "
    "first_file = ?, type = ? WHERE file_id = ?";
constexpr std::string_view kF4 = "UPDATE libraries SET download_state = ? where prod_num = ?";

// One statement of an upsert, prepared once per call and run once per
// record with that record's values.
class Repeated {
 public:
  static Result<Repeated> prepare(sqlite3* db, std::string_view sql) {
    auto stmt = db::prepare(db, sql);
    if (!stmt) return std::move(stmt).take_error();
    return Repeated(std::move(*stmt));
  }
  Result<void> run(const std::vector<SqlParam>& params) {
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
    if (auto r = bind_params(stmt_.get(), params); !r) return r;
    if (sqlite3_step(stmt_.get()) != SQLITE_DONE) return fail(db_error(sqlite3_db_handle(stmt_.get())));
    return ok();
  }

 private:
  explicit Repeated(Statement stmt) : stmt_(std::move(stmt)) {}
  Statement stmt_;
};

}  // namespace

Result<std::vector<LibraryInput>> read_library_inputs(const json& libs) {
  return read_records(libs, library_fields(), "struct LibraryInput");
}

Result<std::vector<FileInput>> read_file_inputs(const json& files) {
  return read_records(files, file_fields(), "struct FileInput");
}

Result<std::int64_t> upsert_libraries(const std::filesystem::path& db_path, std::int64_t account,
                                      const std::vector<LibraryInput>& records) {
  auto db = open_database(db_path);
  if (!db) return std::move(db).take_error();
  sqlite3* c = db->get();
  // IMMEDIATE: the write lock is waited for (within the busy timeout) at the
  // start, never refused half-way through the list.
  auto tx = Transaction::begin_immediate(c);
  if (!tx) return std::move(tx).take_error();
  auto insert = Repeated::prepare(c, kL1);
  if (!insert) return std::move(insert).take_error();
  auto update = Repeated::prepare(c, kL2);
  if (!update) return std::move(update).take_error();
  for (const auto& r : records) {
    if (auto x = insert->run({r.prod_num, sql_param(r.prod_name), sql_param(r.date), sql_param(r.serial_no),
                              sql_param(r.download_code), account, sql_param(r.prod_version),
                              sql_param(r.discontinued), sql_param(r.display_version), sql_param(r.nicnt_name),
                              sql_param(r.change_log)});
        !x)
      return std::move(x).take_error();
    if (auto x = update->run({sql_param(r.prod_name), sql_param(r.date), sql_param(r.serial_no),
                              sql_param(r.download_code), account, sql_param(r.prod_version),
                              sql_param(r.discontinued), sql_param(r.display_version), sql_param(r.nicnt_name),
                              sql_param(r.change_log), r.prod_num});
        !x)
      return std::move(x).take_error();
  }
  if (auto x = tx->commit(); !x) return std::move(x).take_error();
  return static_cast<std::int64_t>(records.size());
}

Result<std::int64_t> upsert_files(const std::filesystem::path& db_path, std::int64_t account,
                                  const std::vector<FileInput>& records, const std::optional<std::string>& status,
                                  bool update_only) {
  const bool has_status = status && !status->empty();
  auto db = open_database(db_path);
  if (!db) return std::move(db).take_error();
  sqlite3* c = db->get();
  auto tx = Transaction::begin_immediate(c);
  if (!tx) return std::move(tx).take_error();

  if (!update_only) {
    auto insert = Repeated::prepare(c, kF1);
    if (!insert) return std::move(insert).take_error();
    for (const auto& r : records) {
      if (auto x = insert->run({std::string_view(r.file_id), sql_param(r.file_title), sql_param(r.filesize),
                                sql_param(r.download_url), sql_param(r.md5_checksum), sql_param(r.sha256_checksum),
                                sql_param(r.first_file), r.product_id, account, sql_param(r.type),
                                std::string_view("DOWNLOADING")});
          !x)
        return std::move(x).take_error();
    }
  }
  {
    auto update = Repeated::prepare(c, has_status ? kF2 : kF3);
    if (!update) return std::move(update).take_error();
    std::vector<SqlParam> params;
    for (const auto& r : records) {
      params = {sql_param(r.file_title),   sql_param(r.filesize),        sql_param(r.download_url),
                sql_param(r.md5_checksum), sql_param(r.sha256_checksum), sql_param(r.first_file),
                sql_param(r.type)};
      if (has_status) params.emplace_back(std::string_view(*status));
      params.emplace_back(std::string_view(r.file_id));
      if (auto x = update->run(params); !x) return std::move(x).take_error();
    }
  }
  if (has_status) {
    std::vector<std::int64_t> products;  // distinct, in order of first appearance
    std::unordered_set<std::int64_t> seen;
    for (const auto& r : records)
      if (seen.insert(r.product_id).second) products.push_back(r.product_id);
    auto mark = Repeated::prepare(c, kF4);
    if (!mark) return std::move(mark).take_error();
    for (std::int64_t p : products)
      if (auto x = mark->run({std::string_view(*status), p}); !x) return std::move(x).take_error();
  }
  if (auto x = tx->commit(); !x) return std::move(x).take_error();
  return static_cast<std::int64_t>(records.size());
}

}  // namespace vkcm::db
