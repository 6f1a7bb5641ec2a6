/*
 * Turns query results into a JSON array of row objects and writes the key/value rows of `libmeta`.
 * query_to_json takes the column names once, binds the parameters and steps, with column_json
 * converting each value. A failure on any row gives up the whole answer, so a caller never sees a
 * partial list.
 */
#include "db/queries.hpp"

#include <cmath>
#include <string>

#include "db/database.hpp"

namespace vkcm::db {

using json = nlohmann::json;

namespace {

// The storage class is asked for each value, not once per column, because SQLite does not hold a
// column to its declared type: a text such as `a.zip` stays text in the INTEGER column file_name.
Result<json> column_json(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_NULL: return json(nullptr);
    case SQLITE_INTEGER: return json(static_cast<std::int64_t>(sqlite3_column_int64(stmt, col)));
    case SQLITE_FLOAT: {
      double v = sqlite3_column_double(stmt, col);
      return std::isfinite(v) ? json(v) : json(nullptr);
    }
    case SQLITE_TEXT: {
      auto text = column_text(stmt, col);  // checks the UTF-8
      if (!text) return std::move(text).take_error();
      return json(std::move(*text));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, col));
      int size = sqlite3_column_bytes(stmt, col);
      // An empty blob also gives a null pointer, so null is an error only when the size is above
      // zero; an empty blob becomes `[]`.
      if (!data && size > 0) return fail(db_error(sqlite3_db_handle(stmt)));
      json bytes = json::array();
      for (int i = 0; i < size; ++i) bytes.push_back(data[i]);
      return bytes;
    }
    default: return fail(db_error(std::string("unknown storage class")));
  }
}

}  // namespace

Result<json> query_to_json(sqlite3* db, std::string_view sql, const std::vector<SqlParam>& params) {
  auto stmt = prepare(db, sql);
  if (!stmt) return std::move(stmt).take_error();
  sqlite3_stmt* s = stmt->get();
  const int columns = sqlite3_column_count(s);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(columns));
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(s, i);
    if (!name) return fail(db_error(db));  // out of memory
    names.emplace_back(name);
  }
  if (auto r = bind_params(s, params); !r) return std::move(r).take_error();

  json rows = json::array();
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    json row = json::object();
    for (int i = 0; i < columns; ++i) {
      auto value = column_json(s, i);
      if (!value) return std::move(value).take_error();
      row[names[static_cast<std::size_t>(i)]] = std::move(*value);  // a later column of the same name wins
    }
    rows.push_back(std::move(row));
  }
  // The loop stops on an error too; only SQLITE_DONE means that the list is complete.
  if (rc != SQLITE_DONE) return fail(db_error(db));
  return rows;
}

Result<void> upsert_libmeta(Connection& db, std::int64_t prod_num, std::string_view key, std::string_view value) {
  // IMMEDIATE: the write lock is taken before the read, so the write that
  // follows never meets a lock upgrade that fails without waiting.
  return with_write_transaction(db, [&]() -> Result<void> {
    bool exists = false;
    {
      // The inner block ends the use of this statement before the write below starts.
      auto stmt = db.kept_statement("SELECT id FROM libmeta WHERE prod_num = ? AND meta_key = ?");
      if (!stmt) return std::move(stmt).take_error();
      if (auto r = bind_params(stmt->get(), {prod_num, key}); !r) return r;
      int rc = sqlite3_step(stmt->get());
      if (rc == SQLITE_ROW) {
        auto id = column_i64(stmt->get(), 0);
        if (!id) return std::move(id).take_error();
        // Only the row's existence matters; its id is not used further.
        exists = true;
      } else if (rc != SQLITE_DONE) {
        return fail(db_error(db.get()));
      }
    }
    // `libmeta` has no unique constraint on the pair, so the UPDATE changes all its rows if there
    // are several. The value is bound first for the UPDATE and last for the INSERT.
    return exists ? execute(db, "UPDATE libmeta SET meta_value = ? WHERE prod_num = ? AND meta_key = ?",
                            {value, prod_num, key})
                  : execute(db, "INSERT INTO libmeta ( prod_num, meta_key, meta_value ) VALUES (?, ?, ?)",
                            {prod_num, key, value});
  });
}

}  // namespace vkcm::db
