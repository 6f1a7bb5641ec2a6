/*
 * Runs a query and writes its rows as one JSON array of objects, adding piece by piece to a single
 * string. The member names are taken from the prepared statement once, before the first row, so a
 * row adds just its values. How a value is written depends on the storage class SQLite reports for
 * it in that row, not on a declared column type. The first failure ends the query with an error,
 * and the text written so far is dropped.
 */
#include "db/rows_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

#include <nlohmann/json.hpp>

#include "db/database.hpp"
#include "lib/host_text.hpp"

namespace vkcm::db {

namespace {

// A JSON string as the answer serialiser writes it: quotes, backslashes
// and control characters escaped, everything else (UTF-8 included) as is.
void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the text not yet copied; plain stretches are copied in one piece. For a"b the quote
  // at 1 copies a, writes \" and sets run to 2, and the append after the loop adds b.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up compare as large values and are not taken for
    // control characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void append_integer(std::string& out, long long value) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion cannot
  // run out of room.
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

Result<void> append_column(std::string& out, sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_NULL: out += "null"; return ok();
    case SQLITE_INTEGER: append_integer(out, sqlite3_column_int64(stmt, col)); return ok();
    case SQLITE_FLOAT: {
      const double v = sqlite3_column_double(stmt, col);
      // Numbers other than integers are rare here; the serialiser's own
      // formatting keeps them identical.
      out += std::isfinite(v) ? nlohmann::json(v).dump() : "null";
      return ok();
    }
    case SQLITE_TEXT: {
      const auto* data = sqlite3_column_text(stmt, col);
      if (!data) return fail(db_error(sqlite3_db_handle(stmt)));  // out of memory
      // The length is asked for after the text, so it counts the bytes of the UTF-8 form, and a
      // zero byte inside does not cut the text short.
      std::string_view text(reinterpret_cast<const char*>(data),
                            static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
      if (!is_utf8(text)) {
        const char* name = sqlite3_column_name(stmt, col);
        return fail(db_error("column " + std::to_string(col) + " (" + (name ? name : "?") +
                             ") holds text that is not valid UTF-8"));
      }
      append_string(out, text);
      return ok();
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, col));
      const int size = sqlite3_column_bytes(stmt, col);
      // SQLite answers a null pointer for an empty blob too, so null is an error only when a size
      // is given. An empty blob is written as [], the bytes 01 FF as [1,255].
      if (!data && size > 0) return fail(db_error(sqlite3_db_handle(stmt)));
      out.push_back('[');
      for (int i = 0; i < size; ++i) {
        if (i) out.push_back(',');
        append_integer(out, data[i]);
      }
      out.push_back(']');
      return ok();
    }
    default: return fail(db_error(std::string("unknown storage class")));
  }
}

struct Member {
  std::string key;  // already written as a JSON string, with its colon
  int column;
};

// Members in byte order of their names; of columns with the same name the
// last one counts.
Result<std::vector<Member>> members_of(sqlite3* db, sqlite3_stmt* stmt) {
  const int columns = sqlite3_column_count(stmt);
  std::vector<std::pair<std::string, int>> named;
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    if (!name) return fail(db_error(db));  // out of memory
    named.emplace_back(name, i);
  }
  // The sort must be stable: columns of the same name keep their order, so the last of a group is
  // the last in the statement. Columns b, a, a give a from column 2, then b from column 0.
  std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Member> members;
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (i + 1 < named.size() && named[i + 1].first == named[i].first) continue;
    std::string key;
    append_string(key, named[i].first);
    key.push_back(':');
    members.push_back({std::move(key), named[i].second});
  }
  return members;
}

}  // namespace

Result<std::string> query_to_json_text(sqlite3* db, std::string_view sql, const std::vector<SqlParam>& params) {
  auto stmt = prepare(db, sql);
  if (!stmt) return std::move(stmt).take_error();
  sqlite3_stmt* s = stmt->get();
  auto members = members_of(db, s);
  if (!members) return std::move(members).take_error();
  if (auto r = bind_params(s, params); !r) return std::move(r).take_error();

  std::string out = "[";
  int rc;
  bool first_row = true;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    if (!first_row) out.push_back(',');
    first_row = false;
    out.push_back('{');
    bool first_member = true;
    for (const Member& m : *members) {
      if (!first_member) out.push_back(',');
      first_member = false;
      out += m.key;
      if (auto r = append_column(out, s, m.column); !r) return std::move(r).take_error();
    }
    out.push_back('}');
  }
  // The loop also ends on an error, so anything but SQLITE_DONE means the rows are incomplete.
  if (rc != SQLITE_DONE) return fail(db_error(db));
  out.push_back(']');
  return out;
}

}  // namespace vkcm::db
